// The listening socket a supervisor hands over instead of letting the service bind one, in the manner of
// sd_listen_fds(3): LISTEN_PID names the process meant, LISTEN_FDS counts the descriptors from 3 on.
// The supervisor keeps the socket while no instance runs, so connections wait in its backlog instead of
// being refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace dirgate::net {

// The descriptor of the first (here: the only) socket handed over.
constexpr int firstListenFd = 3;

// Returns whether LISTEN_PID and LISTEN_FDS (nullopt: unset) hand descriptor 3 to the process self:
// false when both are unset or LISTEN_PID names another process, true when LISTEN_PID names self and
// LISTEN_FDS is 1. Every other combination fails with a message that names the variable and its value.
base::result<bool, std::string> listenFdsFor(std::optional<std::string_view> pid, std::optional<std::string_view> fds,
                                             long self);

// What the kernel says about a descriptor, as far as the check below needs it.
struct socketFacts {
  bool isSocket = false;
  int family = 0;      // SO_DOMAIN
  int type = 0;        // SO_TYPE
  int protocol = 0;    // SO_PROTOCOL
  bool listening = false;
  std::uint32_t address = 0;  // the bound IPv4 address in host order, for family AF_INET
  std::uint16_t port = 0;     // the bound port, for family AF_INET
};

// Reads the facts of fd (fstat, getsockopt, getsockname); fails with the first call's errno, EBADF for a
// descriptor that is not open.
base::result<socketFacts, std::error_code> readSocketFacts(int fd);

// Returns nothing when the facts describe a listening TCP socket bound to 127.0.0.1:port, else what is
// wrong with descriptor fd, for a log line.
std::optional<std::string> judgeListener(const socketFacts& facts, int fd, std::uint16_t port);

// Takes the socket a supervisor handed over, if any: reads LISTEN_PID and LISTEN_FDS, unsets them (and
// LISTEN_FDNAMES) so that nothing this process starts inherits them, and checks descriptor 3 for port.
// Returns the descriptor, now close-on-exec, or -1 when none was handed over; fails with a message that
// says what is wrong. Main thread, before other threads start: it changes the environment.
base::result<int, std::string> takeListenFd(std::uint16_t port);

}  // namespace dirgate::net
