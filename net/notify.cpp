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

base::result<notifier, std::string> notifier::fromEnvironment() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  if (v == nullptr) return forAddress(std::nullopt);
  return forAddress(std::string_view(v));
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
