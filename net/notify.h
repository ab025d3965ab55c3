// Status messages to a supervisor that asks for them through NOTIFY_SOCKET, in the manner of
// sd_notify(3): one datagram per message ("READY=1", "STOPPING=1") to a Unix socket named by a path or,
// after '@', by an abstract name. Written here so that a static build needs no library for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace dirgate::net {

class notifier {
 public:
  // A notifier that sends nothing.
  notifier() = default;

  // Returns the notifier for a value of NOTIFY_SOCKET (nullopt: unset). Unset or empty sends nothing;
  // an absolute path or '@' and a name is the socket's address; anything else, or an address too long
  // for a Unix socket, fails with a message that quotes the value.
  static base::result<notifier, std::string> forAddress(std::optional<std::string_view> value);
  // Returns the notifier for NOTIFY_SOCKET and SYSTEMD_EXEC_PID (nullopt: unset) in the process self.
  // The supervisor that started a process names it in SYSTEMD_EXEC_PID; a value that names another
  // process means both variables were inherited from that one, which the messages are not for: the
  // notifier then sends nothing, whatever NOTIFY_SOCKET holds. Otherwise as forAddress.
  static base::result<notifier, std::string> forProcess(std::optional<std::string_view> notifySocket,
                                                        std::optional<std::string_view> execPid, long self);
  // The same for this process's environment, from which it unsets both variables, so that nothing this
  // process starts takes the messages for its own. Main thread, before other threads start: it changes
  // the environment.
  static base::result<notifier, std::string> fromEnvironment();

  // Whether a supervisor asked for messages.
  bool enabled() const { return !address_.empty(); }
  // Sends message as one datagram; returns the failure of socket(2) or sendto(2), and no error when not
  // enabled. Any thread.
  std::error_code send(std::string_view message) const;

 private:
  std::string address_;  // the bytes of sun_path that count; a leading NUL for an abstract name
};

}  // namespace dirgate::net
