#include "dirgate/api.h"

#include <memory>

#include "dirgate/idle.h"
#include "dirgate/decode.h"
#include "dirgate/respond.h"
#include "dirgate/tokenless.h"
#include "net/router.h"

namespace dirgate {
namespace {

struct routeEntry {
  std::string_view method;
  std::string_view path;
  void (api::*handle)(net::responseWriter&, const net::request&) const;
  std::size_t bodyLimit;
  bool blocking;  // does file-system work, so it runs off the io thread
  // For the plain decoding, which reads only the first value: the endpoint runs as soon as the bytes
  // read settle it, without waiting for the rest of a declared length.
  bool (*bodyEnough)(std::string_view body);
};

const routeEntry routeTable[] = {
    {"GET", "/health", &api::health, 0, false, nullptr},
    {"POST", "/v1/list", &api::list, strictBodyLimit, true, nullptr},
    {"POST", "/v1/stat", &api::stat, strictBodyLimit, true, nullptr},
    {"POST", "/v1/ensure_project", &api::ensureProject, projectBodyLimit, true, plainBodyEnough},
    {"POST", "/v1/cleanup_project", &api::cleanupProject, projectBodyLimit, true, plainBodyEnough},
    {"POST", "/v1/keepalive", &api::keepalive, keepaliveBodyLimit, false, plainBodyEnough},
};

constexpr std::string_view tokenHeader = "X-Service-Proxy-Child-Token";

}  // namespace

api::api(config c, slogger::logger l, std::shared_ptr<activity> a)
    : cfg(std::move(c)), lgr(std::move(l)), act(std::move(a)) {}

bool api::authorized(const net::request& r) const {
  const std::string& want = cfg.childToken;
  if (want.empty()) return allowedWithoutToken(r, cfg.port);
  const std::string_view got = r.headerValue(tokenHeader);
  if (got.size() != want.size()) return false;
  // No early exit: the time taken must not tell how many leading bytes were right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
  return diff == 0;
}

std::shared_ptr<const net::handler> api::routes() const {
  auto rt = std::make_shared<net::router>();
  for (std::size_t i = 0; i < std::size(routeTable); ++i) rt->add(routeTable[i].method, routeTable[i].path, i);
  std::shared_ptr<const api> self = shared_from_this();

  auto h = std::make_shared<net::handler>();
  // Runs on the io thread as soon as the head is in: nothing here blocks or reads the body.
  h->front = [self, rt](net::responseWriter& w, const net::request& head) {
    net::decision d;
    if (!self->authorized(head)) {
      writeError(w, 403, "forbidden");
      d.answered = true;
      d.close = true;  // a client without the token gets its answer and nothing more
      return d;
    }
    if (self->act) self->act->touch();
    const net::router::match m = rt->find(head);
    if (m.kind != net::router::outcome::matched) {
      net::writeRouterAnswer(w, head, m);
      d.answered = true;
      return d;
    }
    const routeEntry& e = routeTable[m.id];
    if (e.bodyLimit == 0 && !e.blocking) {
      (self.get()->*e.handle)(w, head);
      d.answered = true;
      return d;
    }
    d.bodyLimit = e.bodyLimit;
    d.blocking = e.blocking;
    d.endpoint = m.id;
    d.bodyEnough = e.bodyEnough;
    return d;
  };
  h->serve = [self](std::size_t endpoint, net::responseWriter& w, const net::request& r) {
    const auto handle = routeTable[endpoint].handle;
    try {
      (self.get()->*handle)(w, r);
    } catch (...) {
      // A fault costs the request, not the process, and the client still reads an error body. Whatever
      // the handler had put in the writer is dropped.
      w = net::responseWriter{};
      writeError(w, 500, "io_error");
    }
  };
  // An endpoint that could not run, or failed in a way it did not answer, is a failure of the service.
  h->failure = [](net::responseWriter& w) { writeError(w, 500, "io_error"); };
  return h;
}

void api::health(net::responseWriter& w, const net::request&) const {
  // The one map the service writes, with its single key: the writer's rules give exactly this text.
  writeJSON(w, 200, R"({"ok":true})");
}

}  // namespace dirgate
