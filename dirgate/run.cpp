#include "dirgate/run.h"

#include <cstdlib>
#include <stop_token>
#include <thread>

#include "dirgate/api.h"
#include "dirgate/config.h"
#include "dirgate/idle.h"
#include "dirgate/project.h"
#include "dirgate/supervisor.h"
#include "net/server.h"
#include "net/signals.h"
#include "slogger/slogger.h"

namespace dirgate {
namespace {

constexpr auto shutdownGrace = std::chrono::seconds(5);
constexpr auto idleCheckInterval = std::chrono::seconds(15);

// The one-shot cancellation that ends serving. A signal only requests the stop, so the capture stays in
// force through the grace period; the idle callback, a serve failure and the end of run() call stop(),
// which also gives both signals back their default effect.
class shutdownContext {
 public:
  explicit shutdownContext(net::signalCapture& signals) : signals_(signals) {}

  void requestStop() {
    src_.request_stop();
    signals_.wake();
  }
  void stop() {
    requestStop();
    signals_.release();
  }
  // Returns once a signal or a stop request has ended the context.
  void wait() {
    while (!src_.stop_requested()) {
      if (signals_.wait()) src_.request_stop();
    }
  }
  // Returns true once the deadline has passed, false as soon as the context has ended.
  bool waitUntil(monoClock::time_point deadline) {
    while (!src_.stop_requested()) {
      if (monoClock::now() >= deadline) return true;
      if (signals_.waitUntil(deadline)) src_.request_stop();
    }
    return false;
  }

 private:
  net::signalCapture& signals_;
  std::stop_source src_;
};

}  // namespace

int run(std::span<const std::string> args, std::ostream& err) {
  slogger::logger lgr = slogger::New(err, slogger::levelInfo, "dirgate");

  auto parsed = parseArgs(args, err);
  if (!parsed) {
    lgr.error("invalid arguments", "error", parsed.error());
    return 2;
  }
  const config cfg = *parsed;

  // A supervisor's socket (descriptor 3) is taken before the server opens descriptors of its own.
  const std::optional<int> inherited = takeInheritedSocket(cfg.port, lgr);
  if (!inherited) return 1;
  // Read while no other thread runs, since it changes the environment.
  const supervisorNotes supervisor(lgr);
  net::server srv;
  if (!openListener(srv, *inherited, cfg.port, lgr)) return 1;  // adopts the supervisor's socket, or binds

  net::signalCapture signals;
  if (std::error_code ec = signals.arm()) {
    // Without the capture a signal could not drain the server; nothing has been served yet.
    lgr.error("cannot capture signals", "error", ec);
    return 1;
  }
  shutdownContext ctx(signals);
  holdDescriptorReserve();  // before clients can take every descriptor

  std::shared_ptr<activity> act = newActivity(cfg.holdMax);
  auto a = std::make_shared<const api>(cfg, lgr, act);

  auto onServeFailure = [&](std::error_code ec) {
    lgr.error("server stopped", "error", ec);
    ctx.stop();
  };
  std::thread serveTask([&, front = a->routes()] { srv.run(front, onServeFailure); });

  if (cfg.childToken.empty()) lgr.warn("authentication disabled (--insecure): any local account can use this port");
  lgr.info("dirgate listening", "port", cfg.port, "home", cfg.home, "max-entries", cfg.maxEntries, "idle", cfg.idle);
  supervisor.ready();  // a supervisor that asked is told once the service accepts

  auto onIdle = [&] {
    lgr.info("idle; shutting down", "idle", cfg.idle);
    ctx.stop();
  };
  // The idle watcher's ticks come on this thread while it waits for the end of the context, so an idle
  // service keeps two threads: this one and the server's.
  watchIdle([&](monoClock::time_point deadline) { return ctx.waitUntil(deadline); }, *act, cfg.idle,
            idleCheckInterval, onIdle);

  // Shutdown order. The server drains for at most the grace period and then stops its io thread. The
  // handler shares ownership of the api record, the tracker and the logger with every request, so none
  // of them can go before the last request that uses them. A request still in its handler after the
  // deadline (a slow folder, a call that never returns) belongs to a worker thread that nothing here
  // may wait for or destroy things under: the process ends at once instead, which cuts it off.
  ctx.wait();
  srv.shutdown(shutdownGrace);  // returns once nothing is accepted any more
  supervisor.stopping();
  serveTask.join();
  ctx.stop();
  if (!srv.finished()) {
    err.flush();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace dirgate
