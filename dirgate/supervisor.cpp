/*
 * Settles where the listening socket comes from and reports the service's state to a supervisor.
 * The result of takeInheritedSocket feeds openListener: a descriptor of 0 or more is adopted, a
 * negative one leads to a bind on loopback. A socket failure is logged and returned for the caller
 * to act on, whereas a failed notification only warns.
 */
#include "dirgate/supervisor.h"

#include "net/listen_fds.h"

namespace dirgate {

std::optional<int> takeInheritedSocket(std::int64_t port, const slogger::logger& lgr) {
  base::result<int, std::string> fd = net::takeListenFd(static_cast<std::uint16_t>(port));
  if (!fd) {
    lgr.error("cannot use the inherited socket", "port", port, "error", fd.error());
    return std::nullopt;
  }
  return *fd;
}

bool openListener(net::server& srv, int inherited, std::int64_t port, const slogger::logger& lgr) {
  if (inherited >= 0) {
    if (std::error_code ec = srv.adopt(inherited)) {
      lgr.error("cannot use the inherited socket", "port", port, "error", ec);
      return false;
    }
    return true;
  }
  if (std::error_code ec = srv.listen("127.0.0.1", static_cast<std::uint16_t>(port))) {
    lgr.error("failed to bind", "port", port, "error", ec);
    return false;
  }
  return true;
}

// After a failure notifier_ stays default-constructed, and later messages still go through it.
supervisorNotes::supervisorNotes(slogger::logger lgr) : lgr_(std::move(lgr)) {
  auto n = net::notifier::fromEnvironment();
  if (n) {
    notifier_ = *n;
  } else {
    lgr_.warn("cannot notify the supervisor", "error", n.error());
  }
}

void supervisorNotes::send(std::string_view state) const {
  if (std::error_code ec = notifier_.send(state)) lgr_.warn("cannot notify the supervisor", "error", ec);
}

}  // namespace dirgate
