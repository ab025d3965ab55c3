#include "net/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <new>

#include "net/hub.h"
#include "net/session.h"

namespace dirgate::net {

using namespace detail;

namespace {

using tcp = asio::ip::tcp;
using tcpSession = session<tcp::socket, asio::steady_timer>;

constexpr auto acceptPause = std::chrono::milliseconds(50);
// A connection accepted this recently, without a byte yet, is taken to have its request on the way when
// the shutdown begins: under socket activation it came from the backlog that the next instance would
// otherwise have served. An older one without a byte is an idle client.
constexpr auto freshGrace = std::chrono::milliseconds(100);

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

// Returns whether inUse descriptors leave fewer than spare free under the soft limit. The limit is read
// each time: an administrator may change it for a running process.
bool nearDescriptorLimit(std::size_t inUse, std::size_t spare) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(inUse) + spare >= lim.rlim_cur;
}

// The number of descriptors open now, taken as the lowest free one: right before serving there are no
// gaps below it.
std::size_t descriptorsOpen() {
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return 0;
  ::close(fd);
  return static_cast<std::size_t>(fd);
}

// The failure an exception out of the accept loop stands for.
std::error_code failureOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (const boost::system::system_error& x) {
    return x.code();
  } catch (const std::system_error& x) {
    return x.code();
  } catch (...) {
    return std::make_error_code(std::errc::state_not_recoverable);
  }
}

}  // namespace

class server::impl {
 public:
  explicit impl(serverOptions o) : opts_(std::move(o)), acceptor_(ioc_), graceTimer_(ioc_) {
    // Buffers of large heads come and go in bursts. Without a fixed threshold glibc raises it after the
    // first such buffer is freed and serves the next ones from its heap, which it keeps: with it, each
    // is mapped on its own and given back when freed.
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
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

  std::error_code adopt(int fd) {
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    adopted_ = !ec;
    return ec;
  }

  std::error_code run(std::shared_ptr<const handler> h, std::function<void(std::error_code)> onFailure) {
    hub_ = std::make_unique<hub>(opts_, std::move(h));
    hub_->ended = [this] { stopWhenDrained(); };
    onFailure_ = std::move(onFailure);
    baseDescriptors_ = descriptorsOpen();
    auto acceptEnded = [this](std::exception_ptr e) {
      // Whatever ends the loop, a fault included, ends it as a failure unless the shutdown did: the
      // service must not stay up deaf.
      if (e) acceptFailed(failureOf(e));
      acceptDone_ = true;
      stopWhenDrained();
    };
    asio::co_spawn(ioc_, acceptLoop(), acceptEnded);
    ioc_.run();
    return acceptError_;
  }

  void shutdown(std::chrono::nanoseconds grace) {
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> listenerStopped = stopped->get_future();
    auto begin = [this, grace, stopped] {
      beginShutdown(grace);
      stopped->set_value();
    };
    asio::post(ioc_, begin);
    // The io thread may have ended already (or end before it gets to it): then nothing accepts anyway.
    while (listenerStopped.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (ioc_.stopped()) break;
    }
  }

  bool finished() const { return hub_ == nullptr || hub_->pool.busy() == 0; }

 private:
  // ---- The listener.

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(ioc_);
    // An adopted listener is only cancelled at shutdown, never closed: the loop must not accept again.
    while (!hub_->closing) {
      auto [ec, sock] = co_await acceptor_.async_accept(tupleAwait);
      if (!ec) {
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        // Counted, not read off the descriptor's number: connections that came and went leave gaps, and
        // a number in a gap would hide how many are open.
        const std::size_t inUse = std::max(baseDescriptors_ + hub_->connections().size() + 1,
                                           static_cast<std::size_t>(sock.native_handle()) + 1);
        if (nearDescriptorLimit(inUse, opts_.spareDescriptors)) hub_->makeRoom();
        if (opts_.afterAccept) opts_.afterAccept();
        auto s = std::make_shared<tcpSession>(std::move(sock), *hub_);
        s->open();
        asio::co_spawn(ioc_, tcpSession::run(std::move(s)), asio::detached);
        continue;
      }
      if (hub_->closing || !acceptor_.is_open()) break;
      if (outOfDescriptors(ec)) {
        // The kernel takes the descriptor before it looks for a connection, so the failure says nothing
        // about anyone waiting: a connection is closed only for one that is there to take its place.
        auto [wec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, tupleAwait);
        if (hub_->closing || !acceptor_.is_open()) break;
        if (!wec && hub_->makeRoom()) continue;
      }
      if (isTransientAcceptError(ec)) {
        // Running out of descriptors or buffers passes; stopping the service for it would not.
        pause.expires_after(acceptPause);
        auto [wec] = co_await pause.async_wait(tupleAwait);
        (void)wec;
        continue;
      }
      acceptFailed(ec);
      break;
    }
  }

  void acceptFailed(std::error_code ec) {
    if (hub_->closing) return;
    acceptError_ = ec;
    boost::system::error_code ignored;
    if (!adopted_) acceptor_.close(ignored);
    if (onFailure_) onFailure_(acceptError_);
  }

  // ---- The shutdown.

  void beginShutdown(std::chrono::nanoseconds grace) {
    if (hub_->closing) return;
    hub_->closing = true;
    boost::system::error_code ignored;
    // An adopted socket is the supervisor's, and the connections waiting in its backlog are for the next
    // instance: only stop accepting; the descriptor goes with the process.
    if (adopted_) {
      acceptor_.cancel(ignored);
    } else {
      acceptor_.close(ignored);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<slot*> waiting;
    for (slot* s : hub_->connections()) {
      // A request whose head has begun is on its way: the parser may have taken its first line already,
      // and the socket may hold bytes that the io thread has not seen yet. Every other connection that
      // waits for its client is closed now.
      const connectionPhase& p = s->state;
      if (inProgress(p)) continue;
      if (p.ph == phase::head && (s->headBegun() || now - p.since < freshGrace)) continue;
      waiting.push_back(s);
    }
    for (slot* s : waiting) s->drop();
    graceTimer_.expires_after(grace);
    auto expire = [this](const boost::system::error_code& ec) {
      if (!ec) ioc_.stop();
    };
    graceTimer_.async_wait(expire);
    stopWhenDrained();
  }

  // Ends run() once nothing accepted is left to answer.
  void stopWhenDrained() {
    if (hub_->closing && acceptDone_ && hub_->connections().empty()) ioc_.stop();
  }

  serverOptions opts_;
  // One thread runs every socket, so the reactor needs no lock of its own per descriptor; other threads
  // only post to the io thread.
  asio::io_context ioc_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  tcp::acceptor acceptor_;
  asio::steady_timer graceTimer_;
  std::unique_ptr<hub> hub_;
  std::function<void(std::error_code)> onFailure_;
  std::error_code acceptError_;
  // Touched on the io thread only.
  bool adopted_ = false;     // the listener came from adopt()
  bool acceptDone_ = false;  // the accept loop has ended
  std::size_t baseDescriptors_ = 0;  // open before the first connection: the listener, the reactor's own
};

server::server(serverOptions opts) : impl_(std::make_unique<impl>(std::move(opts))) {}
server::~server() = default;
std::error_code server::listen(const char* address, std::uint16_t port) { return impl_->listen(address, port); }
std::error_code server::adopt(int fd) { return impl_->adopt(fd); }
std::error_code server::run(std::shared_ptr<const handler> h, std::function<void(std::error_code)> onFailure) {
  return impl_->run(std::move(h), std::move(onFailure));
}
void server::shutdown(std::chrono::nanoseconds grace) { impl_->shutdown(grace); }
bool server::finished() const { return impl_->finished(); }

}  // namespace dirgate::net
