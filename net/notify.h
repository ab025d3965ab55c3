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
  // The same for the variable in this process's environment.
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
