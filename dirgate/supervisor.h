// The service's side of a supervisor that starts it on demand: the listening socket the supervisor may
// hand over, and the status messages it may ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/notify.h"
#include "net/server.h"
#include "slogger/slogger.h"

namespace dirgate {

// Takes the listening socket a supervisor handed over through LISTEN_PID and LISTEN_FDS, checked for
// 127.0.0.1:port: returns its descriptor, or -1 when none was handed over. On failure logs the ERROR
// record "cannot use the inherited socket" with port and error, and returns nullopt; the caller exits 1.
// Main thread, before other threads start and before anything opens a descriptor, which could otherwise
// be given the number the supervisor's socket should have.
std::optional<int> takeInheritedSocket(std::int64_t port, const slogger::logger& lgr);

// Makes srv ready to accept on 127.0.0.1:port: adopts the inherited socket, or binds one when inherited
// is -1. On failure logs the ERROR record ("cannot use the inherited socket" or "failed to bind", with
// port and error) and returns false; the caller exits 1. Main thread, before run().
bool openListener(net::server& srv, int inherited, std::int64_t port, const slogger::logger& lgr);

// Status messages to the supervisor named by NOTIFY_SOCKET; nothing is sent when it is unset or when
// SYSTEMD_EXEC_PID names another process (both were inherited from a supervised parent). A value that
// can't be used, and a message that can't be sent, are logged at WARN and otherwise ignored.
class supervisorNotes {
 public:
  // Reads NOTIFY_SOCKET and SYSTEMD_EXEC_PID and unsets both. Main thread, before other threads start.
  explicit supervisorNotes(slogger::logger lgr);
  void ready() const { send("READY=1"); }        // the service accepts
  void stopping() const { send("STOPPING=1"); }  // the shutdown has begun

 private:
  void send(std::string_view state) const;
  slogger::logger lgr_;
  net::notifier notifier_;
};

}  // namespace dirgate
