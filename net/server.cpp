#include "net/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "net/router.h"
#include "net/target.h"

namespace dirgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Coroutine rule for this file: g++ 12 miscompiles co_await inside braced initializers, on braced
// temporaries and next to capturing lambdas, so every awaited result goes to a named variable and every
// lambda handed to an awaited call is a named local first.

namespace {

constexpr auto tupleAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t optionsStarBodyLimit = 4096;
// Socket activation: a connection accepted this recently, without a byte yet, is taken to have its
// request on the way, where an older one without a byte is an idle client.
constexpr auto freshGrace = std::chrono::milliseconds(100);

struct connection {
  explicit connection(tcp::socket s) : stream(std::move(s)) {}
  enum class state { fresh, idle, reading, busy };
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  state st = state::fresh;
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();  // socket activation
};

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

// Returns the whole answer as it goes on the wire. Written by hand: the answers are small and built in
// one piece, and a generic serializer cost a third of the time of a GET /health.
std::string serialize(const request& req, const responseWriter& w, bool keep, std::string_view date) {
  const unsigned status = w.status() == 0 ? 200 : static_cast<unsigned>(w.status());
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const bool headOnly = req.method == "HEAD";
  std::string out;
  out.reserve(160 + w.body().size());
  char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out += "HTTP/1.1 ";
  out.append(code, 4);
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  bool hasLength = false;
  for (const header& h : w.headers()) {
    if (equalsIgnoringCase(h.name, "Connection")) continue;  // decided here, from keep
    hasLength = hasLength || equalsIgnoringCase(h.name, "Content-Length");
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Date: ";
  out += date;
  out += "\r\n";
  if (!hasLength && bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(w.body().size());
    out += "\r\n";
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (req.version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (bodyAllowed && !headOnly) out += w.body();
  return out;
}

// An HTTP/1.1 request names its host exactly once; 1.0 may leave it out.
template <class Message>
bool acceptableHost(const Message& msg, unsigned version) {
  auto [first, last] = msg.equal_range(http::field::host);
  if (first == last) return version < 11;
  return std::next(first) == last && validHost(first->value());
}

}  // namespace

class server::impl {
 public:
  explicit impl(serverOptions o)
      : opts_(o), acceptor_(ioc_), graceTimer_(ioc_) {}

  ~impl() {
    // Workers may still hold a handler whose connection the io context owns: let them finish first.
    if (pool_) pool_->join();
  }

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

  // Socket activation: the supervisor's listening socket.
  std::error_code adopt(int fd) {
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    adopted_ = !ec;
    return ec;
  }

  std::error_code run(handler h, std::function<void(std::error_code)> onFailure) {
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

 private:
  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(ioc_);
    // Socket activation: the loop ends before another accept once the shutdown began, since an adopted
    // listener is only cancelled, and tells the shutdown when it is out of the way.
    while (!closing_) {
      auto [ec, sock] = co_await acceptor_.async_accept(tupleAwait);
      if (!ec) {
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        ++starting_;  // socket activation
        asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
        continue;
      }
      if (closing_ || !acceptor_.is_open()) break;
      if (isTransientAcceptError(ec)) {
        // Running out of descriptors or buffers passes; stopping the service for it would not.
        pause.expires_after(std::chrono::milliseconds(50));
        auto [wec] = co_await pause.async_wait(tupleAwait);
        (void)wec;
        continue;
      }
      acceptError_ = ec;
      if (onFailure_) onFailure_(acceptError_);
      break;
    }
    acceptDone_ = true;  // socket activation
    stopWhenDrained();
  }

  asio::awaitable<void> session(tcp::socket sock) {
    --starting_;  // socket activation
    connection c(std::move(sock));
    conns_.insert(&c);
    try {
      co_await serveConnection(c);
    } catch (...) {
      // A fault costs this connection only.
    }
    conns_.erase(&c);
    boost::system::error_code ignored;
    c.stream.socket().close(ignored);
    stopWhenDrained();  // socket activation
  }

  asio::awaitable<void> serveConnection(connection& c) {
    boost::system::error_code ignored;
    c.stream.socket().non_blocking(true, ignored);
    bool first = true;
    for (;;) {
      // Socket activation: a connection accepted as the shutdown began was taken from the backlog that
      // the next instance would have served; its request is still read and answered.
      if (closing_ && !first) co_return;
      // A client has often sent its request by the time it is accepted, or its next one by the time the
      // last answer is out: take it without a trip through the reactor or a deadline.
      if (c.buffer.size() == 0 && !readAvailable(c) && !first) {
        // Between requests there is no deadline; the next request's header clock starts at its first byte.
        c.st = connection::state::idle;
        c.buffer.shrink_to_fit();  // empty: an idle connection keeps no buffer
        auto [wec] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, tupleAwait);
        if (wec || closing_) co_return;
        c.st = connection::state::reading;
        readAvailable(c);
      }
      first = false;

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.headerLimit, UINT32_MAX)));
      parser.body_limit(boost::none);
      // A header block that is already here needs no deadline; only waiting for the rest of one does.
      boost::system::error_code hec;
      if (c.buffer.size() > 0) {
        c.buffer.consume(parser.put(c.buffer.data(), hec));
        if (hec == http::error::need_more) hec = {};
      }
      if (!hec && !parser.is_header_done()) {
        c.stream.expires_after(opts_.headerTimeout);
        auto [rec, rn] = co_await http::async_read_header(c.stream, c.buffer, parser, tupleAwait);
        (void)rn;
        c.stream.expires_never();
        hec = rec;
      }
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await answerAndClose(c, http::status::request_header_fields_too_large, 11);
        } else if (hec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                   hec != http::error::end_of_stream && hec != http::error::partial_message) {
          co_await answerAndClose(c, http::status::bad_request, 11);
        }
        co_return;
      }
      c.st = connection::state::busy;
      bool keep = co_await serveRequest(c, parser);
      if (!keep) co_return;
      c.st = connection::state::reading;
    }
  }

  // Reads what the socket holds without waiting; false when nothing was there. A failure shows again on
  // the next read, which reports it.
  bool readAvailable(connection& c) {
    boost::system::error_code ec;
    const std::size_t n = c.stream.socket().read_some(c.buffer.prepare(4096), ec);
    if (ec) return false;
    c.buffer.commit(n);
    return n > 0;
  }

  // Answers one request whose head is in; returns whether the connection can carry another.
  asio::awaitable<bool> serveRequest(connection& c, http::request_parser<http::buffer_body>& parser) {
    auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool hasTransferEncoding = msg.find(http::field::transfer_encoding) != msg.end();
    std::optional<std::string> target = originTarget(msg.target());
    // A body framed by anything but chunked would be read as the next request.
    if ((hasTransferEncoding && !parser.chunked()) || !target || !acceptableHost(msg, version)) {
      co_await answerAndClose(c, http::status::bad_request, version);
      co_return false;
    }

    request req;
    req.method = std::string(msg.method_string());
    req.target = std::move(*target);
    req.version = version;
    req.headers.reserve(8);
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    const bool expectContinue = beast::iequals(msg[http::field::expect], "100-continue");

    if (req.method == "OPTIONS" && req.target == "*") {
      std::string discarded;
      bool whole = co_await readBody(c, parser, 0, optionsStarBodyLimit, discarded, expectContinue, req.bodyFailed);
      responseWriter w;
      w.setHeader("Content-Length", "0");
      w.writeHeader(200);
      bool keep = co_await respond(c, req, w, msg.keep_alive() && whole);
      co_return keep;
    }

    const plan p = h_.prepare(req);
    bool whole = true;
    if (!parser.is_done()) {
      if (p.bodyLimit == 0 && expectContinue) {
        // The client waits for our word before sending a body nobody reads: answer and close instead.
        whole = false;
      } else {
        whole = co_await readBody(c, parser, p.bodyLimit, opts_.drainLimit, req.body, expectContinue, req.bodyFailed);
      }
    }

    responseWriter w;
    if (p.blocking) {
      auto work = [this, &w, &req]() -> asio::awaitable<void> {
        invoke(w, req);
        co_return;
      };
      // The workers start with the first request that needs them, so an idle service keeps no threads.
      if (!pool_) pool_.emplace(std::max(1u, opts_.workers));
      co_await asio::co_spawn(*pool_, work, asio::use_awaitable);
    } else {
      invoke(w, req);
    }
    const bool handlerKeeps = !equalsIgnoringCase(w.headerValue("Connection"), "close");
    bool keep = co_await respond(c, req, w, msg.keep_alive() && whole && handlerKeeps && !req.bodyFailed);
    co_return keep;
  }

  void invoke(responseWriter& w, const request& req) {
    try {
      h_.serve(w, req);
    } catch (...) {
      w = responseWriter{};
      w.setHeader("Connection", "close");
      w.writeHeader(500);
    }
  }

  // Reads up to limit body bytes into out and drains up to drain bytes more; returns whether the whole
  // body was consumed, so the connection can go on.
  asio::awaitable<bool> readBody(connection& c, http::request_parser<http::buffer_body>& parser, std::size_t limit,
                                 std::size_t drain, std::string& out, bool expectContinue, bool& failed) {
    if (expectContinue && !parser.is_done()) {
      static constexpr char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(c.stream, asio::buffer(continueLine, sizeof continueLine - 1),
                                                  tupleAwait);
      (void)cn;
      if (cec) {
        failed = true;
        co_return false;
      }
    }
    char scratch[8192];
    std::size_t total = 0;
    while (!parser.is_done()) {
      if (total >= limit + drain) co_return false;
      auto& body = parser.get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, tupleAwait);
      (void)n;
      if (ec && ec != http::error::need_buffer) {
        failed = true;
        co_return false;
      }
      const std::size_t got = sizeof scratch - body.size;
      if (out.size() < limit) out.append(scratch, std::min(got, limit - out.size()));
      total += got;
    }
    co_return true;
  }

  asio::awaitable<bool> respond(connection& c, const request& req, responseWriter& w, bool keep) {
    keep = keep && !closing_;
    const std::string wire = serialize(req, w, keep, dateText());
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(wire), tupleAwait);
    (void)n;
    if (ec) co_return false;
    if (!keep) co_await lingerClose(c);
    co_return keep;
  }

  asio::awaitable<void> answerAndClose(connection& c, http::status status, unsigned version) {
    http::response<http::empty_body> res(status, version == 10 ? 10 : 11);
    res.set(http::field::connection, "close");
    res.set(http::field::date, dateText());
    res.content_length(0);
    auto [ec, n] = co_await http::async_write(c.stream, res, tupleAwait);
    (void)n;
    if (!ec) co_await lingerClose(c);
  }

  // Half-closes, then reads briefly, so request bytes still in flight do not turn into a reset that
  // destroys the answer at the client.
  asio::awaitable<void> lingerClose(connection& c) {
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(std::chrono::seconds(1));
    char sink[4096];
    for (std::size_t total = 0; total < 256 * 1024;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), tupleAwait);
      if (ec) break;
      total += n;
    }
    c.stream.expires_never();
  }

  void beginShutdown(std::chrono::nanoseconds grace) {
    if (closing_) return;
    closing_ = true;
    boost::system::error_code ignored;
    // Socket activation: an adopted socket is the supervisor's, and the connections waiting in its
    // backlog are for the next instance. Only stop accepting; the descriptor goes with the process.
    if (adopted_) {
      acceptor_.cancel(ignored);
    } else {
      acceptor_.close(ignored);
    }
    for (connection* c : conns_) {
      // Socket activation: a fresh connection whose request has arrived or may be on its way is not quiet.
      const bool quiet = c->st == connection::state::idle ||
                         (c->st == connection::state::fresh && c->buffer.size() == 0 &&
                          c->stream.socket().available(ignored) == 0 &&
                          std::chrono::steady_clock::now() - c->accepted >= freshGrace);
      if (quiet) c->stream.socket().cancel(ignored);
    }
    graceTimer_.expires_after(grace);
    auto expire = [this](const boost::system::error_code& ec) {
      if (!ec) ioc_.stop();
    };
    graceTimer_.async_wait(expire);
    stopWhenDrained();  // socket activation
  }

  // Socket activation: ends run() once nothing accepted is left to answer, the connections that the
  // accept loop handed over just before it stopped included.
  void stopWhenDrained() {
    if (closing_ && acceptDone_ && starting_ == 0 && conns_.empty()) ioc_.stop();
  }

  const std::string& dateText() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    if (now != dateSecond_) {
      // By hand from <chrono>'s calendar: gmtime_r and strftime would load the zone database.
      static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      const auto day = floor<days>(now);
      const year_month_day ymd{day};
      const hh_mm_ss<seconds> tod{now - day};
      char buf[64];
      const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                                  dayNames[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                                  monthNames[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                                  static_cast<int>(tod.seconds().count()));
      date_.assign(buf, static_cast<std::size_t>(n));
      dateSecond_ = now;
    }
    return date_;
  }

  handler h_;
  serverOptions opts_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer graceTimer_;
  std::optional<asio::thread_pool> pool_;  // made and used on the io thread only
  std::function<void(std::error_code)> onFailure_;
  std::error_code acceptError_;
  // Touched on the io thread only.
  std::set<connection*> conns_;
  bool closing_ = false;
  bool adopted_ = false;  // socket activation: the listener came from adopt()
  bool acceptDone_ = false;  // socket activation: the accept loop has ended
  int starting_ = 0;         // socket activation: sessions spawned but not yet started
  std::chrono::sys_seconds dateSecond_{};
  std::string date_;
};

server::server(serverOptions opts) : impl_(std::make_unique<impl>(opts)) {}
server::~server() = default;
std::error_code server::listen(const char* address, std::uint16_t port) { return impl_->listen(address, port); }
std::error_code server::adopt(int fd) { return impl_->adopt(fd); }  // socket activation
std::error_code server::run(handler h, std::function<void(std::error_code)> onFailure) {
  return impl_->run(std::move(h), std::move(onFailure));
}
void server::shutdown(std::chrono::nanoseconds grace) { impl_->shutdown(grace); }

}  // namespace dirgate::net
