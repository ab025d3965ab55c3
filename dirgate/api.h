// The HTTP API: the record that the endpoint handlers belong to, and the front handler that checks the
// token, records activity and routes each request.
#pragma once

#include <memory>

#include "dirgate/config.h"
#include "net/http.h"
#include "net/server.h"
#include "slogger/logger.h"

namespace dirgate {

class activity;

class api : public std::enable_shared_from_this<api> {
 public:
  api(config cfg, slogger::logger lgr, std::shared_ptr<activity> act);

  // With a token configured, returns whether the first "X-Service-Proxy-Child-Token" header equals it;
  // the comparison time depends only on the token's length. Without one, returns whether the request
  // may come from this machine's own tools rather than a web page (allowedWithoutToken). Any thread.
  bool authorized(const net::request& r) const;

  // Returns the front handler, which shares ownership of this record, so whatever a request uses lives
  // as long as the last request. The record must be owned by a shared_ptr.
  std::shared_ptr<const net::handler> routes() const;

  // Endpoint handlers: each writes exactly one answer. Any thread.
  void health(net::responseWriter& w, const net::request& r) const;
  void list(net::responseWriter& w, const net::request& r) const;
  void stat(net::responseWriter& w, const net::request& r) const;
  void ensureProject(net::responseWriter& w, const net::request& r) const;
  void cleanupProject(net::responseWriter& w, const net::request& r) const;
  void keepalive(net::responseWriter& w, const net::request& r) const;

  const config cfg;
  const slogger::logger lgr;
  const std::shared_ptr<activity> act;  // absent in tests that need no tracker
};

}  // namespace dirgate
