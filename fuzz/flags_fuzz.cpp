// Fuzzes the command-line parsing: arbitrary argument lists and environments through parseArgs, and
// arbitrary bytes through quote. The first input byte picks the environment and whether a valid port
// comes first (most lists would fail the port check otherwise); the rest, split at NUL bytes, is the
// argument list.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/pathclean.h"
#include "base/utf8.h"
#include "dirgate/config.h"
#include "fuzz/support.h"
#include "tests/usage_text.h"

namespace {

using fuzzing::check;

// Compared as a whole below, so a change to the printed listing needs the same change in the
// expected text.
constexpr std::string_view usage = dirgate::testing::expectedUsage;

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads back the decimal number that ends a validation message.
std::int64_t trailingNumber(std::string_view s) {
  // Without a space, rfind gives npos and at + 1 wraps to 0, so the whole text is read. strtoll
  // yields 0 when there are no digits and saturates on overflow, which still lies outside the port
  // range.
  std::size_t at = s.rfind(' ');
  return std::strtoll(std::string(s.substr(at + 1)).c_str(), nullptr, 10);
}

// Capital digits give -1, so unquote also holds quote to lower-case hex.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes quote; fails on anything quote would not have written.
std::optional<std::string> unquote(std::string_view q) {
  // The size test keeps a lone quotation mark from counting as both the opening and the closing
  // one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i++];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the end has nothing to escape: it would have escaped the closing quotation
    // mark just removed.
    if (i == q.size()) return std::nullopt;
    const char e = q[i++];
    // The simple escapes continue the outer loop from inside the switch; only x, u and U break out
    // of it to the hex reading below, with their exact digit count. Eight digits just fill the 32
    // bits of v.
    std::size_t digits = 0;
    switch (e) {
      case '"': case '\\': out += e; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() - i < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = hexValue(q[i++]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      base::appendRune(out, v);
    }
  }
  return out;
}

void checkQuote(std::string_view s) {
  const std::string q = base::quote(s);
  // A nullopt from unquote compares unequal to the string, so malformed quoting fails here as
  // well.
  check(unquote(q) == std::string(s), "unquote(quote(s)) == s");
  for (std::size_t i = 0; i < q.size();) {
    const std::size_t start = i;
    const char32_t r = base::decodeRune(q, i);
    // An invalid byte decodes to the replacement character with a width of one; a genuine U+FFFD
    // takes three bytes and is allowed.
    check(!(r == base::replacementChar && i - start == 1), "quote writes valid UTF-8");
    check(r >= 0x20 && r != 0x7F && !(r >= 0x80 && r <= 0x9F), "quote writes no controls");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkQuote(input);

  std::vector<std::string> args;
  for (std::size_t from = 0;;) {
    std::size_t nul = input.find('\0', from);
    // On the last piece nul is npos, and substr cuts the huge count to what is left. At least one
    // argument always results: "a", NUL, NUL, "b" gives "a", "" and "b", and an empty input gives
    // one empty argument.
    args.emplace_back(input.substr(from, nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }

  if (data[0] & 16) args.insert(args.begin(), "--port=8080");
  // Bits 0-1 pick the token, bits 2-3 HOME and bit 4 the port. 0x16, for example, puts the port
  // first, sets the token to "tok" and HOME to the empty string. Mode 0 leaves a variable unset,
  // which differs from setting it empty.
  const unsigned tokenMode = data[0] & 3;
  const unsigned homeMode = (data[0] >> 2) & 3;
  std::optional<std::string> token, home;
  if (tokenMode == 1) token = "";
  if (tokenMode >= 2) token = "tok";
  if (homeMode == 1) home = "";
  if (homeMode == 2) home = "/home/u";
  if (homeMode == 3) {
    // Arbitrary bytes reach HOME this way. The split above guarantees that there is a last
    // argument to take.
    home = args.back();
    args.pop_back();
  }
  auto getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "SERVICE_PROXY_CHILD_TOKEN") return token;
    if (name == "HOME") return home;
    return std::nullopt;
  };

  std::ostringstream err;
  auto got = dirgate::parseArgs(args, err, getenv);
  const std::string written = err.str();

  if (got) {
    const dirgate::config& c = *got;
    check(written.empty(), "success writes nothing");
    check(c.port >= 1 && c.port <= 65535, "port in range");
    check(c.maxEntries >= 1, "maxEntries positive");
    check(c.idle.count() >= 0, "idle not negative");
    check(c.holdMax.count() > 0, "holdMax positive");
    // The counts are nanoseconds, 60'000'000'000 to a minute. The largest duration is exempt
    // because it is odd and so no whole number of minutes.
    check(c.idle.count() % 60'000'000'000 == 0 || c.idle == std::chrono::nanoseconds::max(), "idle in minutes");
    check(c.holdMax.count() % 60'000'000'000 == 0 || c.holdMax == std::chrono::nanoseconds::max(),
          "holdMax in minutes");
    check(home && !home->empty(), "success needs HOME");
    check(!c.home.empty() && base::cleanPath(c.home) == c.home, "home is clean");
    check(c.home == "/" || c.home.back() != '/', "home has no trailing slash");
    check(c.home.find("//") == std::string::npos, "home has no double slash");
    // An unset token and an empty one must look the same in the config.
    check(c.childToken == token.value_or(""), "childToken from the environment");
    check(!c.childToken.empty() || c.insecure, "an empty token needs --insecure");
    return 0;
  }

  // From here on each failure must match a known message. Validation failures leave err empty,
  // while help and parser errors print the usage listing.
  const std::string& e = got.error();
  if (startsWith(e, "--port must be between 1 and 65535, got ")) {
    const std::int64_t p = trailingNumber(e);
    check(p < 1 || p > 65535, "port message shows a bad port");
    check(written.empty(), "validation writes nothing");
  } else if (startsWith(e, "--max-entries must be positive, got ")) {
    check(trailingNumber(e) < 1, "max-entries message shows a bad count");
    check(written.empty(), "validation writes nothing");
  } else if (e == "--idle-minutes must be >= 0 and --hold-max-minutes > 0") {
    check(written.empty(), "validation writes nothing");
  } else if (e == "SERVICE_PROXY_CHILD_TOKEN is not set; run behind service-proxy, or pass --insecure for local "
                  "development") {
    check(!token || token->empty(), "token message only without a token");
    check(written.empty(), "validation writes nothing");
  } else if (e == "HOME is not set") {
    check(!home || home->empty(), "HOME message only without HOME");
    check(written.empty(), "validation writes nothing");
  } else if (e == "flag: help requested") {
    check(written == usage, "help writes the usage listing alone");
  } else {
    // Only the beginnings are compared, because the rest of these messages depends on the input.
    check(startsWith(e, "bad flag syntax: -") || startsWith(e, "flag provided but not defined: -") ||
              startsWith(e, "invalid boolean value \"") || startsWith(e, "flag needs an argument: -") ||
              startsWith(e, "invalid value \""),
          "a known parser message");
    check(written == e + "\n" + std::string(usage), "message, line feed, usage listing");
  }
  return 0;
}
