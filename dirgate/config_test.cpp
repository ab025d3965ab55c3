/*
 * Runs parseArgs over tables of command lines and compares the whole result: the config, the
 * returned message and the text written to the error stream. The tables cover accepted input,
 * parser failures, help requests and failed checks, each row with a map standing in for the
 * environment. The last test uses the real process environment instead, and a guard puts its
 * variables back. Each row's arguments are added to the failure output, so a failing row can be
 * found in its table.
 */
#include "dirgate/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/usage_text.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view usage = dirgate::testing::expectedUsage;

// Compared in full, so a change of wording in parseArgs has to be made here as well.
constexpr std::string_view tokenMissing =
    "SERVICE_PROXY_CHILD_TOKEN is not set; run behind service-proxy, or pass --insecure for local development";
// One message serves both minute options, so a row that expects it does not show which of the two
// was refused.
constexpr std::string_view spansInvalid = "--idle-minutes must be >= 0 and --hold-max-minutes > 0";

using environment = std::map<std::string, std::string, std::less<>>;
// Satisfies both environment checks, so with this map the outcome depends on the arguments alone.
const environment usual = {{"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}, {"HOME", "/home/u"}};

// The returned lookup refers to env instead of copying it, so the map must outlive the call that
// uses it. A name absent from the map reads as unset, which is not the same as a name mapped to an
// empty string.
dirgate::envLookup lookupIn(const environment& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    // The transparent comparator of the map lets this search by string_view without building a
    // string.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The brackets show where one argument ends: "--port", "8080" gives "[--port] [8080] ", while
// "--port=8080" gives "[--port=8080] ".
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

// The fields a successful parse is expected to give; the rest of a row's config comes from the defaults.
struct want {
  // Not the option's own default, which is 0 and refused. Rows that leave this field alone pass
  // 8080 in one spelling or another.
  std::int64_t port = 8080;
  // This and the two spans repeat the defaults set in parseArgs, so a changed default fails the
  // rows that do not pass the option.
  std::int64_t maxEntries = 100;
  std::chrono::nanoseconds idle = 10min;
  std::chrono::nanoseconds holdMax = 60min;
  std::string home = "/home/u";
  // The same token and home as in the usual environment; a row that changes either there must
  // change it here too.
  std::string childToken = "s3cret";
  bool insecure = false;
};

// Uses the non-fatal checks, so one run reports all the fields that differ and not just the first.
void expectConfig(const dirgate::config& got, const want& w) {
  EXPECT_EQ(got.port, w.port);
  EXPECT_EQ(got.maxEntries, w.maxEntries);
  EXPECT_EQ(got.idle, w.idle);
  EXPECT_EQ(got.holdMax, w.holdMax);
  EXPECT_EQ(got.home, w.home);
  EXPECT_EQ(got.childToken, w.childToken);
  EXPECT_EQ(got.insecure, w.insecure);
}

TEST(parseArgs, acceptsValidCommandLines) {
  struct row {
    std::vector<std::string> args;
    want w;
    // A row that gives its own map replaces the usual one whole, so a row that only varies HOME
    // still has to list the token.
    environment env = usual;
  };
  // Numbers follow their prefix: 0x1F90 is 4096 + 3840 + 144 = 8080, and a leading zero means
  // octal, so 010 is 8. In the HOME rows a ".." cancels the name before it and is kept when there
  // is none: "../a/../../b/" loses "a" and becomes "../../b". At the root it has nowhere to go, so
  // "/../.." becomes "/".
  const row rows[] = {
      {{"--port", "8080"}, {}},
      {{"-port=8080"}, {}},
      {{"--port=0x1F90"}, {}},
      {{"--port=0X1f90"}, {}},
      {{"--port", "8_080"}, {}},
      {{"--port=0x_1F90"}, {}},
      {{"--port=010"}, {.port = 8}},
      {{"--port=1"}, {.port = 1}},
      {{"--port=65535"}, {.port = 65535}},
      {{"--port=+443"}, {.port = 443}},
      // The last value wins, even over one that would fail validation.
      {{"--port=99999", "-port", "8080"}, {}},
      {{"--port=8080", "--max-entries=1", "--idle-minutes=0", "--hold-max-minutes=1"},
       {.maxEntries = 1, .idle = 0ns, .holdMax = 1min}},
      {{"-max-entries", "9223372036854775807", "--port=8080"},
       {.maxEntries = std::numeric_limits<std::int64_t>::max()}},
      // Anything after "--", a lone dash or a plain word is ignored, however odd.
      {{"--port=8080", "--", "--port=0", "--nope"}, {}},
      {{"--port=8080", "-", "--nope"}, {}},
      {{"--port=8080", "stray", "---x", "--port"}, {}},
      // The largest minute count that fits, and the first ones that don't.
      {{"--port=8080", "--idle-minutes=153722867"}, {.idle = std::chrono::nanoseconds(153722867 * 60'000'000'000)}},
      {{"--port=8080", "--idle-minutes=153722868"}, {.idle = std::chrono::nanoseconds::max()}},
      {{"--port=8080", "--hold-max-minutes=9223372036854775807"}, {.holdMax = std::chrono::nanoseconds::max()}},
      // A token that is present is kept with --insecure too; without one, --insecure allows the empty token.
      {{"--insecure", "--port=8080"}, {.insecure = true}},
      {{"--insecure=true", "--port=8080"}, {.insecure = true}},
      {{"--port=8080", "--insecure"}, {.childToken = "", .insecure = true}, {{"HOME", "/home/u"}}},
      {{"--port=8080", "-insecure=T"},
       {.childToken = "", .insecure = true},
       {{"HOME", "/home/u"}, {"SERVICE_PROXY_CHILD_TOKEN", ""}}},
      {{"--port=8080", "--insecure=1", "--insecure=False"}, {.insecure = false}},
      // HOME is cleaned lexically and needs to be neither absolute nor real.
      {{"--port=8080"}, {.home = "/home/u"}, {{"HOME", "/home/u/"}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}},
      {{"--port=8080"}, {.home = "/home/u"}, {{"HOME", "//home//u/./x/.."}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}},
      {{"--port=8080"}, {.home = "/"}, {{"HOME", "/../.."}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}},
      {{"--port=8080"}, {.home = "."}, {{"HOME", "./"}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}},
      {{"--port=8080"}, {.home = "../../b"}, {{"HOME", "../a/../../b/"}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}},
      {{"--port=8080"},
       {.home = "/no such/d\xc3\xafr"},
       {{"HOME", "/no such//d\xc3\xafr/."}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}},
      {{"--port=8080"}, {.childToken = " "}, {{"HOME", "/home/u"}, {"SERVICE_PROXY_CHILD_TOKEN", " "}}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(joined(c.args));
    std::ostringstream err;
    auto got = dirgate::parseArgs(c.args, err, lookupIn(c.env));
    // Fatal, because the config below may be read only when parsing succeeded.
    ASSERT_TRUE(got) << got.error();
    expectConfig(*got, c.w);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(parseArgs, reportsParserFailuresWithTheUsageListing) {
  struct row {
    std::vector<std::string> args;
    std::string error;
  };
  // The messages name the option with one dash however it was typed, and quote the value with
  // escapes. 08080 fails because 8 is no octal digit, and an underscore must stand between digits
  // or after a prefix. A number one past either end of the 64-bit range is told apart from one
  // that cannot be read. An option that needs a value takes the next argument even if it looks
  // like an option, hence "--insecure" as a port.
  const row rows[] = {
      {{"--port=08080"}, "invalid value \"08080\" for flag -port: parse error"},
      {{"--port", "_8080"}, "invalid value \"_8080\" for flag -port: parse error"},
      {{"--port", "8080_"}, "invalid value \"8080_\" for flag -port: parse error"},
      {{"--port", "8__0"}, "invalid value \"8__0\" for flag -port: parse error"},
      {{"--port", "80 80"}, "invalid value \"80 80\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "--insecure"}, "invalid value \"--insecure\" for flag -port: parse error"},
      {{"--port=\"8080\""}, "invalid value \"\\\"8080\\\"\" for flag -port: parse error"},
      {{"--port=\xff"}, "invalid value \"\\xff\" for flag -port: parse error"},
      {{"--idle-minutes=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -idle-minutes: value out of range"},
      {{"--max-entries=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -max-entries: value out of range"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--insecure", "--hold-max-minutes"}, "flag needs an argument: -hold-max-minutes"},
      {{"--insecure=maybe"}, "invalid boolean value \"maybe\" for -insecure: parse error"},
      {{"--insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--Port=8080"}, "flag provided but not defined: -Port"},
      {{"--port=8080", "--max_entries=5"}, "flag provided but not defined: -max_entries"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=8080"}, "bad flag syntax: --=8080"},
      // Parsing stops at the first failure, so the later undefined option goes unreported.
      {{"--port=x", "--nope"}, "invalid value \"x\" for flag -port: parse error"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(joined(c.args));
    std::ostringstream err;
    // The usual environment would pass the later checks, so the failure can come only from the
    // arguments.
    auto got = dirgate::parseArgs(c.args, err, lookupIn(usual));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // For "--port" alone this is "flag needs an argument: -port", a line break and the listing.
    EXPECT_EQ(err.str(), c.error + "\n" + std::string(usage));
  }
}

TEST(parseArgs, helpWritesTheUsageListingAlone) {
  // A value attached to the help option makes no difference, even an empty one. Parsing ends
  // there, so the undefined "--nope" after it is not reported.
  const std::vector<std::vector<std::string>> rows = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--help=x"}, {"-h="}, {"--port=8080", "--help", "--nope"},
  };
  for (const std::vector<std::string>& args : rows) {
    SCOPED_TRACE(joined(args));
    std::ostringstream err;
    auto got = dirgate::parseArgs(args, err, lookupIn(usual));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "flag: help requested");
    // No message line comes before the listing, unlike after a parser failure.
    EXPECT_EQ(err.str(), usage);
  }
}

// The order is port, entries, minutes, token, home. Rows that break several of these at once pin
// down which message wins.
TEST(parseArgs, validatesInOrderWithoutWriting) {
  struct row {
    std::vector<std::string> args;
    environment env;
    std::string error;
  };
  // Used with bad numbers, it shows that their checks come before those of the token and the home
  // folder.
  const environment none;
  const environment tokenOnly = {{"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}};
  // The ports 0 and 65536 lie just outside the range. In "--insecure", "--insecure=f" the last
  // value wins, so the missing token is refused again. With "--insecure" and nothing in the
  // environment the token check passes, and the failure moves on to HOME.
  const row rows[] = {
      // Without --port the port check fails first, whatever the environment holds.
      {{}, usual, "--port must be between 1 and 65535, got 0"},
      {{}, none, "--port must be between 1 and 65535, got 0"},
      {{"--max-entries=0", "--idle-minutes=-1"}, none, "--port must be between 1 and 65535, got 0"},
      {{"--port", "-1"}, usual, "--port must be between 1 and 65535, got -1"},
      {{"--port=65536"}, usual, "--port must be between 1 and 65535, got 65536"},
      {{"--port=-9223372036854775808"}, usual, "--port must be between 1 and 65535, got -9223372036854775808"},
      // A boolean takes no separate value: "false" ends parsing and the port is never read.
      {{"--insecure", "false", "--port", "8080"}, usual, "--port must be between 1 and 65535, got 0"},
      {{"--port=8080", "--max-entries=0", "--idle-minutes=-1"}, usual, "--max-entries must be positive, got 0"},
      {{"--port=8080", "--max-entries=-5"}, none, "--max-entries must be positive, got -5"},
      {{"--port=8080", "--idle-minutes=-1"}, none, std::string(spansInvalid)},
      {{"--port=8080", "--hold-max-minutes=0"}, usual, std::string(spansInvalid)},
      {{"--port=8080", "--hold-max-minutes=-60"}, usual, std::string(spansInvalid)},
      {{"--port=8080", "--idle-minutes=-9223372036854775808"}, usual, std::string(spansInvalid)},
      {{"--port=8080"}, none, std::string(tokenMissing)},
      {{"--port=8080"}, {{"HOME", "/home/u"}}, std::string(tokenMissing)},
      {{"--port=8080"}, {{"HOME", "/home/u"}, {"SERVICE_PROXY_CHILD_TOKEN", ""}}, std::string(tokenMissing)},
      {{"--port=8080", "--insecure=false"}, {{"HOME", "/home/u"}}, std::string(tokenMissing)},
      {{"--port=8080", "--insecure", "--insecure=f"}, {{"HOME", "/home/u"}}, std::string(tokenMissing)},
      {{"--port=8080"}, tokenOnly, "HOME is not set"},
      {{"--port=8080"}, {{"HOME", ""}, {"SERVICE_PROXY_CHILD_TOKEN", "s3cret"}}, "HOME is not set"},
      {{"--port=8080", "--insecure"}, none, "HOME is not set"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(joined(c.args));
    std::ostringstream err;
    auto got = dirgate::parseArgs(c.args, err, lookupIn(c.env));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // A failed check is told only through the returned message; text here would mean it was
    // reported twice.
    EXPECT_EQ(err.str(), "");
  }
}

// The overload without a lookup reads the real process environment.
TEST(parseArgs, readsTheProcessEnvironment) {
  // Remembers the named variables and restores them on destruction, which also happens when a
  // failed ASSERT returns from the test early. Without it later tests in the same process would
  // see the changed values.
  struct restoreEnv {
    std::map<std::string, std::optional<std::string>> saved;
    explicit restoreEnv(std::initializer_list<const char*> names) {
      for (const char* n : names) {
        const char* v = std::getenv(n);
        // Copies the text, since a later setenv may invalidate the pointer. An empty optional
        // records that the variable was unset, as opposed to set to nothing.
        saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
      }
    }
    ~restoreEnv() {
      for (const auto& [n, v] : saved) {
        if (v) {
          // The 1 asks for overwriting; otherwise a value set by the test would stay.
          setenv(n.c_str(), v->c_str(), 1);
        } else {
          // Setting an empty string instead would leave behind a variable that did not exist
          // before.
          unsetenv(n.c_str());
        }
      }
    }
  } guard{{"HOME", "SERVICE_PROXY_CHILD_TOKEN"}};

  const std::vector<std::string> args = {"--port=8080"};
  ASSERT_EQ(setenv("HOME", "/home//v/", 1), 0);
  ASSERT_EQ(setenv("SERVICE_PROXY_CHILD_TOKEN", "from-env", 1), 0);
  std::ostringstream err;
  auto got = dirgate::parseArgs(args, err);
  ASSERT_TRUE(got) << got.error();
  // The doubled and trailing slashes show that HOME is cleaned on this path too, and the token
  // differs from the usual one, so it can only have come from the process.
  expectConfig(*got, {.home = "/home/v", .childToken = "from-env"});

  ASSERT_EQ(unsetenv("SERVICE_PROXY_CHILD_TOKEN"), 0);
  // The same arguments now fail, so the environment is read afresh on each call and not remembered
  // from the first.
  got = dirgate::parseArgs(args, err);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), tokenMissing);

  // The token has to be back first: its check comes before that of HOME and would otherwise give
  // its own message.
  ASSERT_EQ(setenv("SERVICE_PROXY_CHILD_TOKEN", "from-env", 1), 0);
  ASSERT_EQ(unsetenv("HOME"), 0);
  got = dirgate::parseArgs(args, err);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "HOME is not set");
  // All three calls shared this stream, so none of them wrote anything.
  EXPECT_EQ(err.str(), "");
}

}  // namespace
