/*
 * Turns the command line and two environment variables into a config, or into the message of the
 * first check that fails. Options are parsed first, then the numbers are range-checked, then the
 * token and the home folder are looked up, so a bad option is reported whatever the environment
 * holds. The overload with a lookup does the work; the other one hands it the process environment.
 */
#include "dirgate/config.h"

#include <cstdlib>
#include <limits>

#include "base/flags.h"
#include "base/pathclean.h"

namespace dirgate {

namespace {

constexpr std::string_view tokenVariable = "SERVICE_PROXY_CHILD_TOKEN";

// Takes a count already checked to be non-negative. Counts beyond about 292 years of nanoseconds
// saturate, which for an idle period or a hold lifetime means the same as forever; comparing against
// the quotient keeps the multiplication itself from overflowing.
std::chrono::nanoseconds minutesToSpan(std::int64_t minutes) {
  // In nanoseconds. The quotient below is 153722867, so that many minutes still multiply out
  // exactly, while 153722868 becomes the maximum.
  constexpr std::int64_t perMinute = 60'000'000'000;
  if (minutes > std::numeric_limits<std::int64_t>::max() / perMinute) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(minutes * perMinute);
}

}  // namespace

base::result<config, std::string> parseArgs(std::span<const std::string> args, std::ostream& err,
                                            const envLookup& getenv) {
  bool insecure = false;
  std::int64_t port = 0, maxEntries = 0, idleMinutes = 0, holdMaxMinutes = 0;
  base::flagSet flags("dirgate");
  flags.boolVar(insecure, "insecure", false,
                "serve without requiring SERVICE_PROXY_CHILD_TOKEN (local development only)");
  // The default lies outside the accepted range, so leaving the option out fails the port check
  // below with "got 0".
  flags.intVar(port, "port", 0, "loopback port to listen on");
  flags.intVar(maxEntries, "max-entries", 100, "most folders returned by one list request");
  flags.intVar(idleMinutes, "idle-minutes", 10,
               "exit after this many minutes without API activity or a keep-alive hold (0 disables)");
  flags.intVar(holdMaxMinutes, "hold-max-minutes", 60, "how long a keep-alive hold lasts unless renewed");
  if (std::optional<std::string> failure = flags.parse(args, err)) return base::unexpected{std::move(*failure)};

  if (port < 1 || port > 65535)
    return base::unexpected{"--port must be between 1 and 65535, got " + std::to_string(port)};
  if (maxEntries < 1) return base::unexpected{"--max-entries must be positive, got " + std::to_string(maxEntries)};
  // Must stay ahead of minutesToSpan, which takes no negative count.
  if (idleMinutes < 0 || holdMaxMinutes < 1)
    return base::unexpected{std::string("--idle-minutes must be >= 0 and --hold-max-minutes > 0")};

  // Unset and empty count as the same. With insecure a token that is present is still kept, and
  // then still demanded of requests.
  std::string token = getenv(tokenVariable).value_or("");
  if (token.empty() && !insecure)
    return base::unexpected{std::string(tokenVariable) +
                            " is not set; run behind service-proxy, or pass --insecure for local development"};

  std::optional<std::string> home = getenv("HOME");
  if (!home || home->empty()) return base::unexpected{std::string("HOME is not set")};

  // Filled by position: three neighbouring pairs of fields share a type, so swapped values would
  // compile unnoticed.
  return config{port,
                maxEntries,
                minutesToSpan(idleMinutes),
                minutesToSpan(holdMaxMinutes),
                base::cleanPath(*home),
                std::move(token),
                insecure};
}

base::result<config, std::string> parseArgs(std::span<const std::string> args, std::ostream& err) {
  return parseArgs(args, err, [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating null that a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace dirgate
