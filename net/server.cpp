#include "net/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <optional>
#include <string>

#include "net/connection.h"
#include "net/target.h"
#include "net/wire.h"
#include "net/workers.h"

namespace dirgate::net {

using namespace detail;

namespace {

constexpr std::size_t optionsStarBodyLimit = 4096;
// Room in a connection's buffer beyond the header limit, so that a head just under the limit still fits
// with the start of what follows it.
constexpr std::size_t bufferSlack = 64 << 10;
constexpr auto acceptPause = std::chrono::milliseconds(50);
// A connection accepted this recently, without a byte yet, is taken to have its request on the way when
// the shutdown begins: under socket activation it came from the backlog that the next instance would
// otherwise have served. An older one without a byte is an idle client.
constexpr auto freshGrace = std::chrono::milliseconds(100);
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 << 10;

// Failures that pass once descriptors, buffers or memory are free again, or that concern one client only.
// Compared by number: every accept failure is an errno value.
bool isTransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EAGAIN: case EINTR: case EPROTO:
      return true;
    default:
      return false;
  }
}

bool outOfDescriptors(const boost::system::error_code& ec) { return ec.value() == EMFILE || ec.value() == ENFILE; }

// Returns whether the descriptor number, the lowest free one when it was made, leaves fewer than spare
// free under the soft limit. Read each time: an administrator may change the limit of a running process.
bool nearDescriptorLimit(int fd, std::size_t spare) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + spare >= lim.rlim_cur;
}

// An HTTP/1.1 request names its host exactly once; 1.0 may leave it out.
template <class Message>
bool acceptableHost(const Message& msg, unsigned version) {
  auto [first, last] = msg.equal_range(http::field::host);
  if (first == last) return version < 11;
  return std::next(first) == last && validHost(first->value());
}

// What a request brings along once its head is in.
request requestFromHead(const requestParser& p, std::string target) {
  const auto& msg = p.get();
  request req;
  req.method = std::string(msg.method_string());
  req.target = std::move(target);
  req.authority = std::string(targetAuthority(msg.target()));
  req.version = msg.version();
  req.headers.reserve(8);
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

// A request and its answer, owned together while a worker thread serves them.
struct exchange {
  request req;
  responseWriter w;
};

}  // namespace

class server::impl {
 public:
  explicit impl(serverOptions o) : opts_(o), acceptor_(ioc_), graceTimer_(ioc_), pool_(o.maxWorkers, o.workerIdleExit) {}

  std::error_code listen(const char* address, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(address, ec);
    if (ec) return ec;
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
    return ec;
  }

  std::error_code adopt(int fd) {
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    adopted_ = !ec;
    return ec;
  }

  std::error_code run(std::shared_ptr<const handler> h, std::function<void(std::error_code)> onFailure) {
    h_ = std::move(h);
    onFailure_ = std::move(onFailure);
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    ioc_.run();
    return acceptError_;
  }

  void shutdown(std::chrono::nanoseconds grace) {
    auto begin = [this, grace] { beginShutdown(grace); };
    asio::post(ioc_, begin);
  }

  bool finished() const { return inHandlers_.load() == 0; }

 private:
  // ---- Accepting, and making room when descriptors run out.

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(ioc_);
    // An adopted listener is only cancelled at shutdown, never closed: the loop must not accept again.
    while (!closing_) {
      auto [ec, sock] = co_await acceptor_.async_accept(tupleAwait);
      if (!ec) {
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        if (nearDescriptorLimit(sock.native_handle(), opts_.spareDescriptors)) makeRoom();
        ++starting_;
        asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
        continue;
      }
      if (closing_ || !acceptor_.is_open()) break;
      if (outOfDescriptors(ec) && makeRoom()) continue;
      if (isTransientAcceptError(ec)) {
        // Running out of descriptors or buffers passes; stopping the service for it would not.
        pause.expires_after(acceptPause);
        auto [wec] = co_await pause.async_wait(tupleAwait);
        (void)wec;
        continue;
      }
      acceptError_ = ec;
      if (onFailure_) onFailure_(acceptError_);
      break;
    }
    acceptDone_ = true;
    stopWhenDrained();
  }

  // Closes the connection that can best give up its descriptor; false when every one is busy.
  bool makeRoom() {
    auto victim = pickToClose(conns_.begin(), conns_.end(), [](connection* c) -> const connectionPhase& {
      return c->state;
    });
    if (victim == conns_.end()) return false;
    connection* c = *victim;
    unregister(*c);
    // Its coroutine wakes with an error and ends; the descriptor is free now.
    boost::system::error_code ignored;
    c->stream.socket().close(ignored);
    return true;
  }

  void setPhase(connection& c, phase ph) { c.state = {ph, std::chrono::steady_clock::now()}; }

  void unregister(connection& c) {
    if (!c.registered) return;
    conns_.erase(c.entry);
    c.registered = false;
  }

  // ---- One connection: its requests in order.

  asio::awaitable<void> session(tcp::socket sock) {
    --starting_;
    connection c(std::move(sock), opts_.headerLimit + bufferSlack);
    setPhase(c, phase::head);
    c.entry = conns_.insert(conns_.end(), &c);
    c.registered = true;
    try {
      co_await serveConnection(c);
    } catch (...) {
      // A fault costs this connection only.
    }
    unregister(c);
    boost::system::error_code ignored;
    c.stream.socket().close(ignored);
    stopWhenDrained();
  }

  asio::awaitable<void> serveConnection(connection& c) {
    boost::system::error_code ignored;
    c.stream.socket().non_blocking(true, ignored);
    bool first = true;
    for (;;) {
      // A connection accepted as the shutdown began still has its first request answered: it was taken
      // from a backlog that no other instance will serve now.
      if ((closing_ && !first) || !c.registered) co_return;
      // A client has often sent its request by the time it is accepted, or its next one by the time the
      // last answer is out: take it without a trip through the reactor or a deadline.
      if (c.buffer.size() == 0 && !readAvailable(c) && !first) {
        // Between requests there is no deadline; the next request's header clock starts at its first byte.
        setPhase(c, phase::idle);
        c.buffer.shrink_to_fit();  // empty: an idle connection keeps no buffer
        auto [wec] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, tupleAwait);
        if (wec || !c.registered) co_return;
        readAvailable(c);
        if (closing_ && c.buffer.size() == 0) co_return;
      }
      first = false;
      if (c.state.ph != phase::head) setPhase(c, phase::head);

      requestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.headerLimit, UINT32_MAX)));
      parser.body_limit(boost::none);  // bodies are bounded by readBody's allowance instead
      c.parser = &parser;
      boost::system::error_code hec = co_await readHead(c, parser);
      c.parser = nullptr;
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await closeWith(c, 431);
        } else if (hec == http::error::buffer_overflow ||
                   (hec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                    hec != http::error::end_of_stream && hec != http::error::partial_message)) {
          co_await closeWith(c, 400);
        }
        co_return;
      }
      setPhase(c, phase::busy);
      const bool keep = co_await serveRequest(c, parser);
      if (!keep) co_return;
    }
  }

  // Reads a request head; a head that is already in the buffer needs no deadline, only waiting for the
  // rest of one does.
  asio::awaitable<boost::system::error_code> readHead(connection& c, requestParser& parser) {
    boost::system::error_code ec;
    if (c.buffer.size() > 0) {
      c.buffer.consume(parser.put(c.buffer.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) {
      c.stream.expires_after(opts_.headerTimeout);
      auto [rec, rn] = co_await http::async_read_header(c.stream, c.buffer, parser, tupleAwait);
      (void)rn;
      c.stream.expires_never();
      ec = rec;
    }
    co_return ec;
  }

  // ---- One request: front handler at the head, the endpoint's body through its limit, the answer, then
  // what is left of the body.

  // Answers one request whose head is in; returns whether the connection can carry another.
  asio::awaitable<bool> serveRequest(connection& c, requestParser& parser) {
    auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool hasTransferEncoding = msg.find(http::field::transfer_encoding) != msg.end();
    std::optional<std::string> target = originTarget(msg.target());
    // HTTP/1.0 knows no transfer codings, and a body framed by anything but chunked would be read as the
    // next request: both are faulty framing.
    if ((hasTransferEncoding && (version < 11 || !parser.chunked())) || !target || !acceptableHost(msg, version)) {
      co_await closeWith(c, 400);
      co_return false;
    }
    request req = requestFromHead(parser, std::move(*target));
    const bool expectContinue = beast::iequals(msg[http::field::expect], "100-continue");
    bool keep = msg.keep_alive();

    if (req.method == "OPTIONS" && req.target == "*") {
      std::size_t allowance = optionsStarBodyLimit;
      bool goOn = !parser.is_done();
      if (goOn && expectContinue) {
        const bool sent = co_await sendContinue(c);
        goOn = sent;
      }
      if (goOn) {
        const bodyEnd end = co_await readBody(c, parser, 0, nullptr, allowance);
        (void)end;  // what is not read by now stays unread: the connection closes
      }
      responseWriter w;
      w.setHeader("Content-Length", "0");
      w.writeHeader(200);
      const bool kept = co_await respond(c, req, w, keep && parser.is_done());
      co_return kept;
    }

    responseWriter w;
    decision d;
    try {
      d = h_->front(w, req);
    } catch (...) {
      d = failed(w);
    }
    if (d.close) {
      co_await respond(c, req, w, false);
      co_return false;
    }

    std::size_t allowance = opts_.drainLimit;
    bool continued = false;
    if (!d.answered) {
      allowance += d.bodyLimit;
      if (d.bodyLimit > 0 && !parser.is_done()) {
        if (expectContinue) {
          const bool sent = co_await sendContinue(c);
          if (!sent) co_return false;
          continued = true;
        }
        const bodyEnd end = co_await readBody(c, parser, d.bodyLimit, &req.body, allowance);
        if (end == bodyEnd::broken || end == bodyEnd::allowance) {
          req.bodyFailed = true;
          keep = false;
        }
      }
      if (d.blocking) {
        co_await serveOnWorker(d.endpoint, req, w);
      } else {
        serveHere(d.endpoint, w, req);
      }
    }

    keep = keep && !equalsIgnoringCase(w.headerValue("Connection"), "close");
    if (keep && !parser.is_done()) {
      // What of the rest has already arrived is taken now, without waiting, so that the answer can say
      // whether the connection stays open.
      keep = canDrain(parser, allowance, expectContinue && !continued);
      if (keep) {
        const bodyEnd end = co_await readBody(c, parser, 0, nullptr, allowance, waiting::no);
        keep = end == bodyEnd::complete || end == bodyEnd::pending;
      }
    }
    const bool kept = co_await respond(c, req, w, keep);
    if (!kept) co_return false;
    if (!parser.is_done()) {
      const bodyEnd end = co_await readBody(c, parser, 0, nullptr, allowance);
      if (end != bodyEnd::complete) co_return false;
    }
    co_return true;
  }

  // Whether the unread rest of a body can be drained so the connection carries the next request: not
  // when the client waits for a 100 Continue that never came, nor when its declared length is more
  // than the allowance. A chunked body's size shows only while draining.
  static bool canDrain(const requestParser& parser, std::size_t allowance, bool clientWaits) {
    if (clientWaits) return false;
    const auto remaining = parser.content_length_remaining();
    return !remaining || *remaining <= allowance;
  }

  static decision failed(responseWriter& w) {
    w = responseWriter{};
    w.setHeader("Connection", "close");
    w.writeHeader(500);
    decision d;
    d.answered = true;
    d.close = true;
    return d;
  }

  void serveHere(std::size_t endpoint, responseWriter& w, const request& req) {
    try {
      h_->serve(endpoint, w, req);
    } catch (...) {
      failed(w);
    }
  }

  // Completes with true once job has run on a worker thread, or with false when no thread could take it.
  template <class Job>
  asio::awaitable<bool> onWorker(Job job) {
    auto start = [this](auto done, Job job) {
      auto ex = asio::get_associated_executor(done, ioc_.get_executor());
      auto resume = std::make_shared<decltype(done)>(std::move(done));
      ++inHandlers_;
      auto run = [this, job = std::move(job), resume, ex]() mutable {
        job();
        // The completion takes the only other reference to the coroutine with it, so nothing of the io
        // side is left on this thread; the count goes last: from then on the server may be destroyed.
        auto finish = [resume = std::move(resume)] { std::move(*resume)(true); };
        asio::post(ex, std::move(finish));
        --inHandlers_;
      };
      if (!pool_.submit(std::move(run))) {
        auto refuse = [resume] { std::move(*resume)(false); };
        asio::post(ex, std::move(refuse));
        --inHandlers_;
      }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(start, asio::use_awaitable, std::move(job));
  }

  // Runs the endpoint on a worker thread and resumes here once it is done. The worker owns what it
  // touches (the exchange and the handler), so nothing of this coroutine is shared with it.
  asio::awaitable<void> serveOnWorker(std::size_t endpoint, request& req, responseWriter& w) {
    auto ex = std::make_shared<exchange>();
    ex->req = std::move(req);
    auto work = [h = h_, ex, endpoint] {
      try {
        h->serve(endpoint, ex->w, ex->req);
      } catch (...) {
        failed(ex->w);
      }
    };
    const bool served = co_await onWorker(std::move(work));
    req = std::move(ex->req);
    w = served ? std::move(ex->w) : responseWriter{};
    if (!served) failed(w);
  }

  // ---- Answers.

  // Writes the answer and closes the connection after it unless keep (and no shutdown has begun);
  // returns whether the connection carries another request.
  asio::awaitable<bool> respond(connection& c, const request& req, const responseWriter& w, bool keep) {
    keep = keep && !closing_;
    const std::string wire = serializeAnswer(req, w, keep, date_.now());
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(wire), tupleAwait);
    (void)n;
    if (ec) co_return false;
    if (!keep) co_await lingerClose(c);
    co_return keep;
  }

  // The server's own answer to a head it will not serve (400, 431); the connection closes after it.
  asio::awaitable<void> closeWith(connection& c, int status) {
    const std::string wire = closingAnswer(status, date_.now());
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(wire), tupleAwait);
    (void)n;
    if (!ec) co_await lingerClose(c);
  }

  // Half-closes, then reads briefly, so request bytes still in flight do not turn into a reset that
  // destroys the answer at the client.
  asio::awaitable<void> lingerClose(connection& c) {
    setPhase(c, phase::closing);
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(lingerTime);
    char sink[4096];
    for (std::size_t total = 0; total < lingerBytes;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), tupleAwait);
      if (ec) break;
      total += n;
    }
    c.stream.expires_never();
  }

  // ---- Shutdown.

  void beginShutdown(std::chrono::nanoseconds grace) {
    if (closing_) return;
    closing_ = true;
    boost::system::error_code ignored;
    // An adopted socket is the supervisor's, and the connections waiting in its backlog are for the next
    // instance: only stop accepting; the descriptor goes with the process.
    if (adopted_) {
      acceptor_.cancel(ignored);
    } else {
      acceptor_.close(ignored);
    }
    const auto now = std::chrono::steady_clock::now();
    for (connection* c : conns_) {
      // A request whose first bytes have arrived is in progress: the parser may have taken its first line
      // already, and the socket may hold bytes that the io thread has not seen yet.
      const bool begun = c->buffer.size() > 0 || (c->parser != nullptr && c->parser->got_some()) ||
                         c->stream.socket().available(ignored) > 0;
      const bool justAccepted = c->state.ph == phase::head && now - c->state.since < freshGrace;
      if ((c->state.ph == phase::idle || c->state.ph == phase::head) && !begun && !justAccepted) {
        c->stream.socket().cancel(ignored);
      }
    }
    graceTimer_.expires_after(grace);
    auto expire = [this](const boost::system::error_code& ec) {
      if (!ec) ioc_.stop();
    };
    graceTimer_.async_wait(expire);
    stopWhenDrained();
  }

  // Ends run() once nothing accepted is left to answer, sessions spawned but not yet started included.
  void stopWhenDrained() {
    if (closing_ && acceptDone_ && starting_ == 0 && conns_.empty()) ioc_.stop();
  }

  std::shared_ptr<const handler> h_;
  serverOptions opts_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer graceTimer_;
  workers pool_;
  std::function<void(std::error_code)> onFailure_;
  std::error_code acceptError_;
  std::atomic<std::size_t> inHandlers_{0};  // jobs given to workers and not yet done
  // Touched on the io thread only.
  std::list<connection*> conns_;  // in the order they were accepted
  bool closing_ = false;
  bool adopted_ = false;     // the listener came from adopt()
  bool acceptDone_ = false;  // the accept loop has ended
  int starting_ = 0;         // sessions spawned but not yet started
  dateText date_;
};

server::server(serverOptions opts) : impl_(std::make_unique<impl>(opts)) {}
server::~server() = default;
std::error_code server::listen(const char* address, std::uint16_t port) { return impl_->listen(address, port); }
std::error_code server::adopt(int fd) { return impl_->adopt(fd); }
std::error_code server::run(std::shared_ptr<const handler> h, std::function<void(std::error_code)> onFailure) {
  return impl_->run(std::move(h), std::move(onFailure));
}
void server::shutdown(std::chrono::nanoseconds grace) { impl_->shutdown(grace); }
bool server::finished() const { return impl_->finished(); }

}  // namespace dirgate::net
