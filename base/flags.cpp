#include "base/flags.h"

#include <algorithm>
#include <limits>

#include "base/utf8.h"

namespace base {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Code points shown escaped although valid: controls, format characters, separators other than the
// ASCII space, private use, and the noncharacters of the Basic Multilingual Plane. Surrogates never
// reach this table because decodeRune rejects them. Unassigned code points count as printable, which
// spares us a table that changes with each Unicode version.
struct runeRange {
  char32_t lo, hi;
};
constexpr runeRange unprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t r) {
  // The last two code points of every plane are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  auto it = std::upper_bound(std::begin(unprintable), std::end(unprintable), r,
                             [](char32_t v, const runeRange& g) { return v < g.lo; });
  return it == std::begin(unprintable) || r > std::prev(it)->hi;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(v >> shift) & 0xF];
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

enum class intFailure { none, syntax, range };

// Reads an optional sign, then digits in base 10, or after a 0x/0o/0b prefix (either case) in base 16,
// 8 or 2, or after a leading zero in base 8. An underscore may only stand between two digits or between
// the prefix and a digit. The whole text is checked for syntax before the range is judged, so a text
// that is both too long and malformed is a syntax failure.
intFailure parseInt(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  unsigned base = 10;
  enum { start, prefix, digit, underscore } prev = start;
  if (i + 1 < s.size() && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) {
      i += 2;
      prev = prefix;
    } else {
      base = 8;  // the leading zero stays and counts as an octal digit
    }
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  bool anyDigit = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (prev != digit && prev != prefix) return intFailure::syntax;
      prev = underscore;
      continue;
    }
    const unsigned d = static_cast<unsigned>(digitValue(s[i]));
    if (d >= base) return intFailure::syntax;
    anyDigit = true;
    prev = digit;
    if (tooLarge) continue;
    if (magnitude > (limit - d) / base) {
      tooLarge = true;
    } else {
      magnitude = magnitude * base + d;
    }
  }
  if (!anyDigit || prev == underscore) return intFailure::syntax;
  if (tooLarge) return intFailure::range;
  // Unsigned negation and the modular conversion to int64 are well defined, INT64_MIN included.
  out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return intFailure::none;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t r = decodeRune(s, i);
    if (r == replacementChar && i - start == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

void flagSet::boolVar(bool& target, std::string name, bool def, std::string help) {
  target = def;
  options_.push_back({std::move(name), &target, def ? 1 : 0, std::move(help)});
}

void flagSet::intVar(std::int64_t& target, std::string name, std::int64_t def, std::string help) {
  target = def;
  options_.push_back({std::move(name), &target, def, std::move(help)});
}

const flagSet::option* flagSet::find(std::string_view name) const {
  for (const option& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

std::optional<std::string> flagSet::parse(std::span<const std::string> args, std::ostream& err) {
  auto fail = [&](std::string msg) {
    err << msg << '\n' << usage();
    return std::optional<std::string>(std::move(msg));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return std::nullopt;
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.front() == '-' || name.front() == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const option* o = find(name);
    if (o == nullptr) {
      if (name == "h" || name == "help") {
        err << usage();
        return "flag: help requested";
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (bool* const* b = std::get_if<bool*>(&o->target)) {
      if (!value) {
        **b = true;
        continue;
      }
      std::optional<bool> v = parseBool(*value);
      if (!v) return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
      **b = *v;
      continue;
    }

    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    std::int64_t v = 0;
    switch (parseInt(*value, v)) {
      case intFailure::none: *std::get<std::int64_t*>(o->target) = v; break;
      case intFailure::syntax:
        return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": parse error");
      case intFailure::range:
        return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": value out of range");
    }
  }
  return std::nullopt;
}

std::string flagSet::usage() const {
  std::vector<const option*> sorted;
  for (const option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const option* a, const option* b) { return a->name < b->name; });

  std::string out = "Usage of " + programName_ + ":\n";
  for (const option* o : sorted) {
    const bool isBool = std::holds_alternative<bool*>(o->target);
    out += "  -" + o->name;
    if (!isBool) out += " int";
    out += "\n    \t" + o->help;
    if (o->def != 0) out += " (default " + (isBool ? std::string("true") : std::to_string(o->def)) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace base
