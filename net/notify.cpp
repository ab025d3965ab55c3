#include "net/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/flags.h"

namespace dirgate::net {

base::result<notifier, std::string> notifier::forAddress(std::optional<std::string_view> value) {
  notifier n;
  if (!value || value->empty()) return n;
  const std::string_view v = *value;
  if (v.front() == '/') {
    // The path goes with its terminating NUL, which must fit as well.
    if (v.size() >= sizeof(sockaddr_un::sun_path))
      return base::unexpected{"NOTIFY_SOCKET is too long for a socket path: " + base::quote(v)};
    n.address_ = std::string(v) + '\0';
  } else if (v.front() == '@' && v.size() > 1) {
    // An abstract name is all the bytes given, without a terminator.
    if (v.size() > sizeof(sockaddr_un::sun_path))
      return base::unexpected{"NOTIFY_SOCKET is too long for an abstract socket name: " + base::quote(v)};
    n.address_ = '\0' + std::string(v.substr(1));
  } else {
    return base::unexpected{"NOTIFY_SOCKET is neither an absolute path nor '@' and a name: " + base::quote(v)};
  }
  return n;
}

base::result<notifier, std::string> notifier::forProcess(std::optional<std::string_view> notifySocket,
                                                        std::optional<std::string_view> execPid, long self) {
  // A proxy that runs as a notify-type unit passes both on to every process it starts; a message from
  // one of those would read to the supervisor as the proxy's own (STOPPING=1 would stop its unit).
  if (execPid && *execPid != std::to_string(self)) return notifier{};
  return forAddress(notifySocket);
}

base::result<notifier, std::string> notifier::fromEnvironment() {
  std::optional<std::string> values[2];
  const char* names[2] = {"NOTIFY_SOCKET", "SYSTEMD_EXEC_PID"};
  for (int i = 0; i < 2; ++i) {
    if (const char* v = std::getenv(names[i])) values[i] = v;
    ::unsetenv(names[i]);
  }
  return forProcess(values[0], values[1], static_cast<long>(::getpid()));
}

std::error_code notifier::send(std::string_view message) const {
  if (!enabled()) return {};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address_.data(), address_.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  if (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), len) < 0)
    ec = {errno, std::system_category()};
  ::close(fd);
  return ec;
}

}  // namespace dirgate::net
