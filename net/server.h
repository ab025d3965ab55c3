// The HTTP/1.1 server: one io thread for every socket, blocking handlers on a small worker pool, a
// header deadline, bounded body reads and a graceful drain. Only server.cpp sees Boost.Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "net/http.h"

namespace dirgate::net {

// What the application decides once a request's head is in.
struct plan {
  std::size_t bodyLimit = 0;  // body bytes to read into request::body; the rest is drained or the connection closed
  bool blocking = false;      // the handler may block (file-system work): run it on the worker pool
};

// The application side of the server. prepare() runs on the io thread and must not block; serve() runs
// on the io thread, or on a worker when prepare() said blocking.
struct handler {
  std::function<plan(const request& head)> prepare;
  std::function<void(responseWriter& w, const request& r)> serve;
};

struct serverOptions {
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::size_t headerLimit = 1 << 20;  // a larger header block gets 431 and the connection closes
  std::size_t drainLimit = 256 << 10; // unread body bytes drained to keep a connection; past this it closes
  unsigned workers = 4;
};

class server {
 public:
  explicit server(serverOptions opts = {});
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds and listens on the IPv4 address and port. Main thread, before run().
  std::error_code listen(const char* address, std::uint16_t port);
  // Socket activation: serves on fd, a listening IPv4 TCP socket a supervisor handed over, instead of
  // binding one. shutdown() then stops accepting without closing it, so that connections waiting in its
  // backlog stay there for the next instance. Main thread, before run(), instead of listen().
  std::error_code adopt(int fd);

  // Serves requests through h: runs the accept loop and every connection until shutdown() has drained
  // them; returns the accept loop's failure, or no error when it ended because shutdown() closed the
  // listener. onFailure, when set, is called on the io thread as soon as the accept loop fails, while
  // connections keep being served. One thread, once.
  std::error_code run(handler h, std::function<void(std::error_code)> onFailure = {});

  // Stops accepting, closes idle connections, lets requests in progress finish with "Connection: close",
  // and ends run() once all are done or the grace period has passed. Any thread; later calls do nothing.
  void shutdown(std::chrono::nanoseconds grace);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace dirgate::net
