// The service process: start-up in its fixed order, serving until a signal, the idle watcher or a
// serve failure ends it, then a graceful shutdown.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace dirgate {

// Runs the service with the command-line arguments (the command name excluded), writing the option
// parser's texts and every log line to err. Returns the exit code: 0 after a shutdown, 1 when the port
// cannot be bound, 2 for invalid arguments or environment, a help request included. Main thread, once.
int run(std::span<const std::string> args, std::ostream& err);

}  // namespace dirgate
