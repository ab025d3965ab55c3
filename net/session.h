// One connection's requests, in order, over any stream: the head under its deadline and the server-wide
// budget, the front handler at the head, the body through the endpoint's limit, the endpoint (on a worker
// thread when it blocks), the answer, and the rest of the body drained under a short deadline. The phase
// it is in (net/room.h) tells the server what it may close. Includes Boost.Beast: only the server's own
// files, its tests and the request fuzzer include it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/hub.h"
#include "net/request_parser.h"
#include "net/target.h"
#include "net/transport.h"
#include "net/wire.h"

namespace dirgate::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Coroutine rule for the server's files: g++ 12 miscompiles co_await inside braced initializers, on braced
// temporaries and next to capturing lambdas, so every awaited result goes to a named variable and every
// lambda handed to an awaited call is a named local first.
constexpr auto tupleAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t optionsStarBodyLimit = 4096;
// Room in a connection's buffer beyond the header limit, so that a head just under the limit still fits
// with the start of what follows it.
constexpr std::size_t bufferSlack = 64 << 10;
constexpr std::size_t headReadChunk = 16 << 10;
// What an idle connection reads when its next request begins; most heads fit.
constexpr std::size_t idleRead = 512;
// Buffers for a request body, an answer and its bytes up to this size stay with a connection for the next
// request; larger ones are given back once it is idle.
constexpr std::size_t keptAnswerBytes = 4096;
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 << 10;

// How reading a body ended.
enum class bodyEnd {
  complete,   // the message's body is all read
  limit,      // the byte limit was reached, or the endpoint has enough, and more body follows
  allowance,  // the wire allowance ran out first: the body is larger than the connection may carry
  broken,     // the connection failed, or the framing is malformed
  pending,    // without waiting: the rest of the body has not arrived yet
};

enum class waiting { yes, no };

// An HTTP/1.1 request names its host exactly once; 1.0 may leave it out. Read off the request record,
// which holds every field as sent.
inline bool acceptableHost(const request& req) {
  const header* host = nullptr;
  for (const header& h : req.headers) {
    if (!equalsIgnoringCase(h.name, "Host")) continue;
    if (host != nullptr) return false;
    host = &h;
  }
  if (host == nullptr) return req.version < 11;
  return validHost(host->value);
}

// Whether the unread rest of a body can be drained so the connection carries the next request: not
// when the client waits for a 100 Continue that never came, nor when its declared length is more
// than the allowance. A chunked body's size shows only while draining.
inline bool canDrain(const requestParser& parser, std::size_t allowance, bool clientWaits) {
  if (clientWaits) return false;
  const auto remaining = parser.content_length_remaining();
  return !remaining || *remaining <= allowance;
}

// Timer: an asio timer type; production uses the steady clock, tests a clock of their own.
template <class Stream, class Timer>
class session final : public slot, public std::enable_shared_from_this<session<Stream, Timer>> {
  using io = transport<Stream>;

 public:
  session(Stream s, hub& h)
      : stream_(std::move(s)), hub_(h), deadline_(stream_.get_executor()), buffer_(h.opts.headerLimit + bufferSlack) {}

  // Enters the connection in the server's table, at once when it is accepted: from then on eviction and
  // the shutdown see it, before its coroutine first runs.
  void open() {
    enter(phase::head);
    state.born = state.since;
    hub_.add(*this);
  }

  // Serves the connection until it ends; self keeps the session alive meanwhile. After open().
  static asio::awaitable<void> run(std::shared_ptr<session> self) {
    try {
      co_await self->serve();
    } catch (...) {
      // A fault costs this connection only.
    }
    self->finish();
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    hub_.remove(*this);
    io::close(stream_);
  }

  // What the connection's buffers hold between requests: the read buffer, the request's head and body,
  // the answer and its bytes.
  std::size_t heldBytes() const {
    return buffer_.capacity() + headBytes() + req_.body.capacity() + w_.body().capacity() + wire_.capacity();
  }

  bool headBegun() override {
    return buffer_.size() > 0 || (parser_ != nullptr && parser_->got_some()) || io::pending(stream_) > 0;
  }

 private:
  // ---- The connection: its requests one after the other (pipelining and keep-alive).

  asio::awaitable<void> serve() {
    io::prepare(stream_);
    bool first = true;
    for (;;) {
      // A connection accepted as the shutdown began still has its first request answered: it was taken
      // from a backlog that no other instance will serve now.
      if ((hub_.closing && !first) || dropped_) co_return;
      if (buffer_.size() == 0 && first) {
        // A client has often sent its request by the time it is accepted: take it without a trip through
        // the reactor or a deadline.
        fill();
      } else if (buffer_.size() == 0) {
        // Between requests there is no deadline; the next request's header clock starts at its first byte.
        // The wait is itself the read: a client that waits for its answer before it sends again costs no
        // read that finds nothing, and the reactor knows when a pipelining client's bytes are already in.
        enter(phase::idle);
        keepLittle();
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(idleRead), tupleAwait);
        if (ec || dropped_) co_return;
        buffer_.commit(n);
        account();
        // A full read may have left more behind (a pipelining client's next requests): take it in larger
        // steps from here, as a first request is taken.
        if (n == idleRead) fill();
      }
      first = false;
      enter(phase::head);

      requestParser parser(req_, rawTarget_);
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(hub_.opts.headerLimit, UINT32_MAX)));
      parser.body_limit(boost::none);  // bodies are bounded by readBody's allowance instead
      parser_ = &parser;
      // Most heads are in the buffer whole by now; only one that is not yet needs the coroutine that waits.
      boost::system::error_code hec = parseBuffered(parser);
      if (!hec && !parser.is_header_done()) hec = co_await readHead(parser);
      parser_ = nullptr;
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await closeWith(431);
        } else if (hec == boost::system::errc::not_enough_memory) {
          co_await closeWith(503);
        } else if (hec == http::error::buffer_overflow ||
                   (hec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                    hec != http::error::end_of_stream && hec != http::error::partial_message)) {
          co_await closeWith(400);
        }
        co_return;
      }
      const bool keep = co_await serveRequest(parser);
      if (!keep) co_return;
    }
  }

  // Hands the parser what the buffer holds of a head.
  boost::system::error_code parseBuffered(requestParser& parser) {
    boost::system::error_code ec;
    if (buffer_.size() == 0) return ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == http::error::need_more) ec = {};
    return ec;
  }

  // Reads the rest of a request head, under the header deadline: a head that is already in the buffer
  // needs none, only waiting for the rest of one does. Fails with not_enough_memory when the head budget
  // has no room for it.
  asio::awaitable<boost::system::error_code> readHead(requestParser& parser) {
    boost::system::error_code ec;
    arm(hub_.opts.headerTimeout);
    while (!ec && !parser.is_header_done()) {
      const std::size_t room = std::min(headReadChunk, buffer_.max_size() - buffer_.size());
      if (room == 0) {
        ec = http::error::buffer_overflow;
        break;
      }
      if (!reserve(room)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        break;
      }
      auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(room), tupleAwait);
      if (rec) {
        ec = rec;
        break;
      }
      buffer_.commit(n);
      ec = parseBuffered(parser);
    }
    disarm();
    // A large head's buffer is not kept for the body and the requests after it.
    if (buffer_.capacity() > hub_.opts.headFreeBytes) shrink();
    co_return ec;
  }

  // ---- One request: front handler at the head, the endpoint's body through its limit, the answer, then
  // what is left of the body.

  // Answers one request whose head is in; returns whether the connection can carry another.
  asio::awaitable<bool> serveRequest(requestParser& parser) {
    request& req = req_;
    std::optional<std::string> target = originTarget(parser.target());
    if (target) {
      req.target = std::move(*target);
      req.authority.assign(targetAuthority(parser.target()));
    }
    // HTTP/1.0 knows no transfer codings, and a body framed by anything but chunked would be read as the
    // next request: both are faulty framing.
    if ((parser.hasTransferEncoding() && (req.version < 11 || !parser.chunked())) || !target || !acceptableHost(req)) {
      co_await closeWith(400);
      co_return false;
    }
    const bool expectContinue = equalsIgnoringCase(req.headerValue("Expect"), "100-continue");
    bool keep = wantsKeepAlive(req);

    if (req.method == "OPTIONS" && req.target == "*") {
      const bool kept = co_await optionsStar(parser, req, keep, expectContinue);
      co_return kept;
    }

    responseWriter& w = w_;
    w.reset();
    decision d;
    try {
      d = hub_.h->front(w, req);
    } catch (...) {
      d = failed(w);
    }
    if (d.close) {
      co_await respond(req, w, false);
      co_return false;
    }
    state.trusted = true;

    std::size_t allowance = hub_.opts.drainLimit;
    bool continued = false;
    if (!d.answered) {
      allowance += d.bodyLimit;
      if (d.bodyLimit > 0 && !parser.is_done()) {
        enter(phase::body);
        if (expectContinue) {
          const bool sent = co_await sendContinue();
          if (!sent) co_return false;
          continued = true;
        }
        const bodyEnd end = co_await readBody(parser, d.bodyLimit, &req.body, allowance, waiting::yes, d.bodyEnough);
        if (end == bodyEnd::broken || end == bodyEnd::allowance) {
          req.bodyFailed = true;
          keep = false;
        }
      }
      enter(phase::handler);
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
        const bodyEnd end = co_await readBody(parser, 0, nullptr, allowance, waiting::no);
        keep = end == bodyEnd::complete || end == bodyEnd::pending;
      }
    }
    const bool kept = co_await respond(req, w, keep);
    if (!kept) co_return false;
    const bool drained = co_await drainRest(parser, allowance);
    co_return drained;
  }

  // The server-wide OPTIONS request is answered at its head; at most 4096 bytes of a body it carries are
  // discarded after the answer, under the drain deadline, or the connection closes.
  asio::awaitable<bool> optionsStar(requestParser& parser, const request& req, bool keep, bool expectContinue) {
    if (!parser.is_done()) keep = keep && canDrain(parser, optionsStarBodyLimit, expectContinue);
    responseWriter w;
    w.setHeader("Content-Length", "0");
    w.writeHeader(200);
    const bool kept = co_await respond(req, w, keep);
    if (!kept) co_return false;
    const bool drained = co_await drainRest(parser, optionsStarBodyLimit);
    co_return drained;
  }

  // After the answer: the rest of the body is the client's to send, within the allowance and the drain
  // deadline. Returns whether the connection carries another request.
  asio::awaitable<bool> drainRest(requestParser& parser, std::size_t allowance) {
    if (parser.is_done()) co_return true;
    // The shutdown may have begun while the answer was on its way: then no one waits for the client.
    if (hub_.closing) co_return false;
    enter(phase::drain);
    arm(hub_.opts.drainTimeout);
    const bodyEnd end = co_await readBody(parser, 0, nullptr, allowance);
    disarm();
    if (end == bodyEnd::complete) co_return true;
    if (!dropped_) co_await lingerClose();
    co_return false;
  }

  decision failed(responseWriter& w) const {
    w.reset();
    if (hub_.h->failure) {
      hub_.h->failure(w);
    } else {
      w.writeHeader(500);
    }
    w.setHeader("Connection", "close");
    decision d;
    d.answered = true;
    d.close = true;
    return d;
  }

  void serveHere(std::size_t endpoint, responseWriter& w, const request& req) {
    try {
      hub_.h->serve(endpoint, w, req);
    } catch (...) {
      failed(w);
    }
  }

  // Completes with true once job has run on a worker thread, or with false when no thread could take it.
  // The worker touches nothing of the server's after it has posted its completion; the pool counts the
  // job as done only after that.
  template <class Job>
  asio::awaitable<bool> onWorker(Job job) {
    auto start = [this](auto done, Job job) {
      auto ex = asio::get_associated_executor(done, stream_.get_executor());
      auto resume = std::make_shared<decltype(done)>(std::move(done));
      auto run = [job = std::move(job), resume, ex]() mutable {
        job();
        // The completion takes the only other reference to the coroutine with it, so nothing of the io
        // side is left on this thread.
        auto finish = [resume = std::move(resume)] { std::move(*resume)(true); };
        asio::post(ex, std::move(finish));
      };
      if (!hub_.pool.submit(std::move(run))) {
        auto refuse = [resume] { std::move(*resume)(false); };
        asio::post(ex, std::move(refuse));
      }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(start, asio::use_awaitable, std::move(job));
  }

  // Runs the endpoint on a worker thread and resumes here once it is done. The worker owns what it
  // touches (the exchange and the handler), so nothing of this coroutine is shared with it.
  asio::awaitable<void> serveOnWorker(std::size_t endpoint, request& req, responseWriter& w) {
    struct exchange {
      request req;
      responseWriter w;
    };
    auto ex = std::make_shared<exchange>();
    ex->req = std::move(req);
    auto work = [h = hub_.h, ex, endpoint] {
      try {
        h->serve(endpoint, ex->w, ex->req);
      } catch (...) {
        ex->w.reset();
        if (h->failure) {
          h->failure(ex->w);
        } else {
          ex->w.writeHeader(500);
        }
        ex->w.setHeader("Connection", "close");
      }
    };
    const bool served = co_await onWorker(std::move(work));
    req = std::move(ex->req);
    w = std::move(ex->w);
    if (!served) failed(w);
  }

  // ---- The body.

  // Reads the body of the request whose head p has parsed: appends at most limit body bytes to out, or
  // discards every byte when out is null; stops early once enough says the body read so far is enough.
  // Consumes at most `allowance` bytes from the wire, framing, chunk extensions and trailers included,
  // and counts them off it; each read from the stream asks for no more than is left. Never reads past
  // what it needs, so bytes of a pipelined request stay in the buffer. With waiting::no it takes only
  // what has already arrived and ends with pending where it would wait.
  asio::awaitable<bodyEnd> readBody(requestParser& p, std::size_t limit, std::string* out, std::size_t& allowance,
                                    waiting wait = waiting::yes, bool (*enough)(std::string_view) = nullptr) {
    char scratch[8192];
    for (;;) {
      if (p.is_done()) co_return bodyEnd::complete;
      if (out != nullptr && out->size() >= limit) co_return bodyEnd::limit;

      // The parser sees only what the allowance still covers, so a chunk line or trailer longer than
      // that can never complete.
      const std::size_t visible = std::min(buffer_.size(), allowance);
      if (visible > 0) {
        const std::size_t space = out != nullptr ? std::min(sizeof scratch, limit - out->size()) : sizeof scratch;
        p.bodyInto(scratch, space);
        boost::system::error_code ec;
        const std::size_t used = p.put(asio::buffer(buffer_.data().data(), visible), ec);
        buffer_.consume(used);
        allowance -= used;
        const std::size_t got = space - p.bodyRoom();
        if (out != nullptr) out->append(scratch, got);
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer) co_return bodyEnd::broken;
        if (got > 0 && enough != nullptr && !p.is_done() && enough(*out)) co_return bodyEnd::limit;
        if ((used > 0 || got > 0) && ec != http::error::need_more) continue;
      }

      // The parser needs bytes that are not here yet.
      if (buffer_.size() >= allowance) co_return bodyEnd::allowance;
      const std::size_t room = std::min({sizeof scratch, allowance - buffer_.size(), buffer_.max_size() - buffer_.size()});
      if (room == 0) co_return bodyEnd::allowance;
      if (wait == waiting::no) {
        if (!fill(room)) co_return bodyEnd::pending;
        continue;
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), tupleAwait);
      if (ec) co_return bodyEnd::broken;
      buffer_.commit(n);
    }
  }

  // Tells a client that sent "Expect: 100-continue" to go on; false when the write failed.
  asio::awaitable<bool> sendContinue() {
    static constexpr char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(continueLine, sizeof continueLine - 1), tupleAwait);
    (void)n;
    co_return !ec;
  }

  // ---- Answers.

  // Writes the answer and closes the connection after it unless keep (and no shutdown has begun);
  // returns whether the connection carries another request. Writing to a client without the token is
  // waiting for it: that write has the header deadline.
  asio::awaitable<bool> respond(const request& req, const responseWriter& w, bool keep) {
    keep = keep && !hub_.closing;
    enter(phase::answer);
    state.answered = true;
    serializeAnswer(wire_, req, w, keep, hub_.date.now());
    // The request is answered: nothing reads its head again, and a large one is not kept while the client
    // reads the answer, sends the rest of its body or closes.
    giveBackLargeHead();
    // Most answers fit in the socket's buffer at once; only the rest, if any, waits for the client. A
    // client with more requests already in the buffer has its answers go through the reactor, so that
    // every other connection takes its turn between them.
    const std::size_t sent = buffer_.size() == 0 ? io::tryWrite(stream_, asio::buffer(wire_)) : 0;
    if (sent < wire_.size()) {
      if (!state.trusted) arm(hub_.opts.headerTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wire_.data() + sent, wire_.size() - sent), tupleAwait);
      (void)n;
      disarm();
      if (ec) co_return false;
    }
    if (dropped_) co_return false;
    if (!keep) {
      co_await lingerClose();
      co_return false;
    }
    co_return true;
  }

  // The server's own answer to a head it will not serve (400, 431, 503); the connection closes after it.
  asio::awaitable<void> closeWith(int status) {
    enter(phase::answer);
    giveBackLargeHead();
    const std::string wire = closingAnswer(status, hub_.date.now());
    arm(hub_.opts.headerTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wire), tupleAwait);
    (void)n;
    disarm();
    if (!ec && !dropped_) co_await lingerClose();
  }

  // Half-closes, then reads briefly, so request bytes still in flight do not turn into a reset that
  // destroys the answer at the client.
  asio::awaitable<void> lingerClose() {
    enter(phase::closing);
    io::shutdownSend(stream_);
    arm(lingerTime);
    char sink[4096];
    for (std::size_t total = 0; total < lingerBytes;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), tupleAwait);
      if (ec) break;
      total += n;
    }
    disarm();
  }

  // ---- Phases, deadlines and the buffer.

  void enter(phase ph) {
    state.ph = ph;
    state.since = std::chrono::steady_clock::now();
  }

  // Cancels what the stream waits for once d has passed, unless disarm() comes first.
  void arm(std::chrono::nanoseconds d) {
    const unsigned gen = ++deadlineGen_;
    deadline_.expires_after(std::chrono::duration_cast<typename Timer::duration>(d));
    std::weak_ptr<session> weak = this->weak_from_this();
    auto expire = [weak, gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->deadlineGen_ == gen) io::cancel(self->stream_);
    };
    deadline_.async_wait(std::move(expire));
  }
  void disarm() {
    ++deadlineGen_;
    deadline_.cancel();
  }

  // Takes what the stream holds without waiting, at most most bytes and within what the buffer may still
  // take; false when nothing was there. A failure shows again on the next read, which reports it.
  bool fill(std::size_t most = 4096) {
    const std::size_t room = std::min(most, buffer_.max_size() - buffer_.size());
    if (room == 0) return false;
    const std::size_t n = io::tryRead(stream_, buffer_.prepare(room));
    buffer_.commit(n);
    account();
    return n > 0;
  }

  // Makes room for n more bytes of a head, charging what the buffer grows past the connection's free
  // bytes to the server's head budget; false when the budget has no room.
  bool reserve(std::size_t n) {
    const std::size_t need = buffer_.size() + n;
    if (need <= buffer_.capacity()) return true;
    const std::size_t cap = std::min(std::max(need, buffer_.capacity() * 2), buffer_.max_size());
    const std::size_t free = hub_.opts.headFreeBytes;
    const std::size_t want = cap > free ? cap - free : 0;
    if (want > charged_ && !hub_.takeHeadBytes(want - charged_)) return false;
    charged_ = std::max(charged_, want);
    buffer_.reserve(cap);
    account();
    return true;
  }

  // Brings the charge in line with what the buffer holds now.
  void account() {
    const std::size_t free = hub_.opts.headFreeBytes;
    const std::size_t now = buffer_.capacity() > free ? buffer_.capacity() - free : 0;
    if (now > charged_) {
      hub_.addHeadBytes(now - charged_);
      charged_ = now;
    } else if (now < charged_) {
      hub_.giveHeadBytes(charged_ - now);
      charged_ = now;
    }
  }

  void shrink() {
    buffer_.shrink_to_fit();
    account();
  }

  // The memory the last request's head left in the record and the target as sent.
  std::size_t headBytes() const {
    std::size_t n = rawTarget_.capacity() + req_.method.capacity() + req_.target.capacity() + req_.authority.capacity() +
                    req_.headers.capacity() * sizeof(header);
    for (const header& h : req_.headers) n += h.name.capacity() + h.value.capacity();
    return n;
  }

  // The head budget covers a head only while it is read; the record parsed from it (one entry per field,
  // so a head of many short fields takes many times its bytes) is taken out whole once it is answered.
  void giveBackLargeHead() {
    if (headBytes() <= keptAnswerBytes) return;
    (void)std::exchange(req_, request{});
    std::string().swap(rawTarget_);
  }

  // An idle connection keeps only small buffers: what a large request or answer needed is given back (a
  // large head went when it was answered).
  void keepLittle() {
    if (buffer_.capacity() > idleRead) shrink();
    if (req_.body.capacity() > keptAnswerBytes) std::string().swap(req_.body);
    // Taken out whole: assigning an empty writer would keep the old body's memory.
    if (w_.body().capacity() > keptAnswerBytes) (void)std::exchange(w_, responseWriter{});
    if (wire_.capacity() > keptAnswerBytes) std::string().swap(wire_);
  }

  void finish() {
    disarm();
    hub_.remove(*this);
    io::close(stream_);
    buffer_.clear();
    shrink();
    hub_.giveHeadBytes(charged_);
    charged_ = 0;
    if (hub_.ended) hub_.ended();
  }

  Stream stream_;
  hub& hub_;
  Timer deadline_;
  unsigned deadlineGen_ = 0;
  beast::flat_buffer buffer_;  // bounded: a line, field, chunk extension or trailer that never ends stops there
  std::size_t charged_ = 0;     // bytes of the head budget this buffer holds
  const requestParser* parser_ = nullptr;  // while a request head is being read
  // The current request, its target as sent, its answer and the answer's bytes: kept from one request to
  // the next, so that a kept-alive connection allocates for them only when one outgrows the last.
  request req_;
  std::string rawTarget_;
  responseWriter w_;
  std::string wire_;
  bool dropped_ = false;
};

}  // namespace dirgate::net::detail
