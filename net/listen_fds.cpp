/*
 * Decides whether a supervisor has passed this process a listening socket, and accepts it only if
 * it is the expected TCP listener on 127.0.0.1. takeListenFd drives the rest: it copies and clears
 * the environment variables, has listenFdsFor judge their text, collects the kernel's view of the
 * descriptor and hands that to judgeListener. The two judging functions work on their arguments
 * alone, so they can be tried without a real socket or environment. Variables meant for another
 * process are a plain no, while a broken handover is an error with text for a log.
 */
#include "net/listen_fds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/flags.h"

namespace dirgate::net {
namespace {

// Reads errno, so it has to run straight after the failed call, before another call can overwrite
// it.
std::error_code lastError() { return {errno, std::system_category()}; }

// Decimal digits only, as the protocol writes them: no sign, no blanks, no base prefix.
std::optional<unsigned long long> decimal(std::string_view s) {
  unsigned long long v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // from_chars stops at the first non-digit, so the ptr test is what rejects "1x"; a number too
  // large for the type fails through ec. Leading zeros pass: "01" is 1.
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

base::result<int, std::error_code> intOption(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) return base::unexpected{lastError()};
  return v;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The copy matters because takeListenFd unsets the variable before the text is used.
  return std::string(v);
}

std::string addressText(std::uint32_t address, std::uint16_t port) {
  in_addr a{htonl(address)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace

base::result<bool, std::string> listenFdsFor(std::optional<std::string_view> pid, std::optional<std::string_view> fds,
                                             long self) {
  if (!pid) {
    if (!fds) return false;
    // Without LISTEN_PID the protocol would have us ignore LISTEN_FDS; but a supervisor that sets only
    // one of them is broken, and binding the port it holds would fail with a far less helpful message.
    return base::unexpected{"LISTEN_FDS is set to " + base::quote(*fds) + " but LISTEN_PID is not set"};
  }
  const std::optional<unsigned long long> owner = decimal(*pid);
  if (!owner || *owner == 0) return base::unexpected{"LISTEN_PID is not a process id: " + base::quote(*pid)};
  // Variables inherited from a parent that was meant instead: not ours to judge.
  if (*owner != static_cast<unsigned long long>(self)) return false;
  if (!fds) return base::unexpected{std::string("LISTEN_PID names this process but LISTEN_FDS is not set")};
  // The count is parsed only once the process id matches, so a malformed one meant for another
  // process causes no error.
  const std::optional<unsigned long long> count = decimal(*fds);
  if (!count) return base::unexpected{"LISTEN_FDS is not a count: " + base::quote(*fds)};
  if (*count != 1)
    return base::unexpected{"LISTEN_FDS is " + std::string(*fds) + "; only one listening socket can be served"};
  return true;
}

base::result<socketFacts, std::error_code> readSocketFacts(int fd) {
  socketFacts f;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::unexpected{lastError()};
  f.isSocket = S_ISSOCK(st.st_mode);
  // Returns before the socket options are asked for, as getsockopt would fail with ENOTSOCK and
  // hide the plain finding that this is no socket.
  if (!f.isSocket) return f;
  for (auto [option, field] : {std::pair{SO_DOMAIN, &f.family}, {SO_TYPE, &f.type}, {SO_PROTOCOL, &f.protocol}}) {
    auto v = intOption(fd, option);
    if (!v) return base::unexpected{v.error()};
    *field = *v;
  }
  auto accepting = intOption(fd, SO_ACCEPTCONN);
  if (!accepting) return base::unexpected{accepting.error()};
  f.listening = *accepting != 0;
  // sockaddr_in fits only this family; for others address and port stay 0, and judgeListener turns
  // those families away before it compares either.
  if (f.family == AF_INET) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return base::unexpected{lastError()};
    f.address = ntohl(a.sin_addr.s_addr);
    f.port = ntohs(a.sin_port);
  }
  return f;
}

std::optional<std::string> judgeListener(const socketFacts& facts, int fd, std::uint16_t port) {
  const std::string d = "descriptor " + std::to_string(fd);
  if (!facts.isSocket) return d + " is not a socket";
  if (facts.family == AF_INET6) return d + " is an IPv6 socket, not one on 127.0.0.1";
  if (facts.family == AF_UNIX) return d + " is a Unix domain socket, not a TCP socket";
  if (facts.family != AF_INET) return d + " is a socket of address family " + std::to_string(facts.family) + ", not a TCP socket";
  if (facts.type != SOCK_STREAM || facts.protocol != IPPROTO_TCP) return d + " is an IPv4 socket but not a TCP socket";
  if (!facts.listening) return d + " is a TCP socket that is not listening";
  if (facts.address != INADDR_LOOPBACK || facts.port != port)
    return d + " is bound to " + addressText(facts.address, facts.port) + ", not to " +
           addressText(INADDR_LOOPBACK, port);
  return std::nullopt;
}

base::result<int, std::string> takeListenFd(std::uint16_t port) {
  const std::optional<std::string> pid = environmentValue("LISTEN_PID");
  const std::optional<std::string> fds = environmentValue("LISTEN_FDS");
  // Cleared before any check, so the variables are gone on every outcome, errors included.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);

  auto mine = listenFdsFor(pid, fds, static_cast<long>(::getpid()));
  if (!mine) return base::unexpected{mine.error()};
  if (!*mine) return -1;

  const std::string d = "descriptor " + std::to_string(firstListenFd);
  auto facts = readSocketFacts(firstListenFd);
  if (!facts) {
    if (facts.error() == std::errc::bad_file_descriptor) return base::unexpected{d + " is not open"};
    return base::unexpected{d + ": " + facts.error().message()};
  }
  if (std::optional<std::string> wrong = judgeListener(*facts, firstListenFd, port)) return base::unexpected{*wrong};
  // The supervisor passed it open across exec; nothing this process starts should hold it too.
  if (::fcntl(firstListenFd, F_SETFD, FD_CLOEXEC) != 0) return base::unexpected{d + ": " + lastError().message()};
  return firstListenFd;
}

}  // namespace dirgate::net
