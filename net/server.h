// The HTTP/1.1 server: one io thread for every socket, a thread of its own for each request that blocks,
// a header deadline, bodies read only through their limits, room made when descriptors run out, and a
// drain with a deadline. Only the server's own .cpp files see Boost.Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "net/http.h"

namespace dirgate::net {

// What the front handler decided once a request's head was in.
struct decision {
  // The answer is already in the writer; no endpoint runs and no body is read for it.
  bool answered = false;
  // Close the connection after the answer, reading nothing more from it (a client without the token).
  bool close = false;
  // For an endpoint: body bytes it reads before it runs (0 for none), whether it may block (file-system
  // work: it then runs on a worker thread), and which endpoint it is, handed back to serve().
  std::size_t bodyLimit = 0;
  bool blocking = false;
  std::size_t endpoint = 0;
  // For an endpoint that reads only a first value from its body: tells, from the body bytes read so far,
  // whether reading more could change its outcome. When it returns true the endpoint runs at once,
  // without waiting for bytes it would never look at; the rest of the body is drained after the answer.
  bool (*bodyEnough)(std::string_view body) = nullptr;
};

// The application side of the server. front() runs on the io thread when a request's head is in and
// must not block: it checks, records and routes, and either answers or names an endpoint. serve() runs
// that endpoint with the body read through its limit, on the io thread or, when blocking, on a worker.
// failure() writes the answer when an endpoint cannot run (no thread could be started for it) or threw.
struct handler {
  std::function<decision(responseWriter& w, const request& head)> front;
  std::function<void(std::size_t endpoint, responseWriter& w, const request& r)> serve;
  std::function<void(responseWriter& w)> failure;
};

struct serverOptions {
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::size_t headerLimit = 1 << 20;   // a larger header block gets 431 and the connection closes
  // Buffered head bytes of all connections together, beyond the first headFreeBytes of each: a head that
  // would pass it gets 503 and the connection closes.
  std::size_t headBudget = 64 << 20;
  std::size_t headFreeBytes = 16 << 10;
  std::size_t drainLimit = 256 << 10;  // wire bytes of a body read past its limit to keep the connection
  // How long the server waits for the client once it has answered: for the rest of a body it drains,
  // or for the body of an OPTIONS *. Past it the connection closes.
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds workerIdleExit = std::chrono::seconds(5);
  std::size_t spareDescriptors = 16;   // kept free for handlers' files: past that, a connection is closed
  // Runs on the io thread after each accepted connection; a fault-injection seam for tests.
  std::function<void()> afterAccept;
};

class server {
 public:
  explicit server(serverOptions opts = {});
  // Must not run while a request is still in a handler: see finished().
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds and listens on the IPv4 address and port. Main thread, before run().
  std::error_code listen(const char* address, std::uint16_t port);
  // Serves on fd, a listening IPv4 TCP socket a supervisor handed over, instead of
  // binding one. shutdown() then stops accepting without closing it, so that connections waiting in its
  // backlog stay there for the next instance. Main thread, before run(), instead of listen().
  std::error_code adopt(int fd);

  // Serves requests through h until shutdown() has drained every connection or its deadline has passed.
  // Returns the accept loop's failure, or no error when it ended because shutdown() closed the listener.
  // onFailure, when set, is called on the io thread as soon as the accept loop fails, while connections
  // keep being served. h is shared with the worker threads and lives as long as the last of them needs
  // it. One thread, once.
  std::error_code run(std::shared_ptr<const handler> h, std::function<void(std::error_code)> onFailure = {});

  // Stops accepting, closes every connection that waits for its client, lets requests in progress finish
  // with "Connection: close", and ends run() once all are done or the grace period has passed. Returns
  // once the listener no longer accepts (at once when run() has ended). Any thread but the io thread;
  // later calls do nothing.
  void shutdown(std::chrono::nanoseconds grace);

  // Returns whether every request that run() began has left its handler. After run() returned false is
  // the deadline's doing: a handler is still working (or stuck in a system call) and the server must not
  // be destroyed under it; the process ends instead, which cuts the request off. Any thread.
  bool finished() const;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace dirgate::net
