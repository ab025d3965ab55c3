// The validated configuration of the service, read once at start-up from the command line and the
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dirgate {

struct config {
  std::int64_t port;                  // 1 to 65535, on 127.0.0.1
  std::int64_t maxEntries;            // at least 1
  std::chrono::nanoseconds idle;      // 0 means never stop for idleness
  std::chrono::nanoseconds holdMax;   // greater than 0
  std::string home;                   // lexically cleaned, not necessarily absolute or existing
  std::string childToken;             // empty means requests are not checked
  bool insecure;                      // only allows an empty childToken
};

// Looks up an environment variable; std::nullopt when it is unset.
using envLookup = std::function<std::optional<std::string>(std::string_view)>;

// Returns the configuration built from the options in args (the command name excluded) and from the
// variables SERVICE_PROXY_CHILD_TOKEN and HOME as getenv reports them. Fails with the option parser's
// message (which the parser has also written to err, followed by the usage listing; a help request
// writes the listing alone and fails with "flag: help requested") or with the first failing check's
// message, which is not written anywhere. Minute counts too large for a nanosecond count become
// std::chrono::nanoseconds::max(). Call before other threads start.
base::result<config, std::string> parseArgs(std::span<const std::string> args, std::ostream& err,
                                            const envLookup& getenv);

// The same, reading the process environment.
base::result<config, std::string> parseArgs(std::span<const std::string> args, std::ostream& err);

}  // namespace dirgate
