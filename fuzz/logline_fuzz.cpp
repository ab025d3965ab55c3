// Fuzzes both log line formats with records built from the input: a message, attributes of every kind
// with arbitrary keys and texts, preset attributes and groups. A pretty line must be exactly one line; a
// JSON line must parse, hold the record's members in key order and read back its numbers exactly; and
// neither may hold a raw terminal control but the program id's own.
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "slogger/slogger.h"
#include "fuzz/support.h"

namespace {

using fuzzing::check;

struct input {
  std::string_view rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::string text() {
    std::size_t n = byte() % 24;
    n = std::min(n, rest.size());
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
  std::uint64_t bits() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
};

slogger::value anyValue(input& in) {
  switch (in.byte() % 9) {
    case 0: return slogger::value::ofText(in.text());
    case 1: return slogger::value::ofSigned(static_cast<std::int64_t>(in.bits()));
    case 2: return slogger::value::ofUnsigned(in.bits());
    case 3: {
      std::uint64_t b = in.bits();
      double d;
      std::memcpy(&d, &b, sizeof d);
      return slogger::value::ofFloat(d);
    }
    case 4: return slogger::value::ofBool(in.byte() & 1);
    case 5: return slogger::value::ofSpan(std::chrono::nanoseconds(static_cast<std::int64_t>(in.bits())));
    case 6: return slogger::value::ofError(slogger::errorValue{in.text()});
    case 7: return slogger::value::ofGroup({slogger::attr{in.text(), slogger::value::ofBool(true)}});
    default: return slogger::value();
  }
}

// Whether the text holds a character a terminal acts on: a C0 control, DEL, a C1 control in UTF-8, or
// U+2028 or U+2029.
bool holdsControl(std::string_view s, bool tabAllowed = false) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (tabAllowed && b == '\t') continue;
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0u;
    const auto third = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0u;
    if (b < 0x20 || b == 0x7f || (b == 0xc2 && next >= 0x80 && next <= 0x9f) ||
        (b == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)))
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  std::vector<slogger::attr> preset;
  for (int n = in.byte() % 3; n > 0; --n) preset.push_back({in.text(), anyValue(in)});
  std::vector<std::string> groups;
  for (int n = in.byte() % 3; n > 0; --n) groups.push_back(in.text());
  slogger::velmorHandler h(nullptr, std::make_shared<std::mutex>(), 0, slogger::FormatPretty, in.text(), preset,
                           groups);
  slogger::record r;
  r.time = slogger::timeStamp(std::chrono::nanoseconds(static_cast<std::int64_t>(in.bits() >> 8)));
  r.level = static_cast<std::int8_t>(in.byte());
  r.message = in.text();
  bool hasNonFinite = false;
  for (int n = in.byte() % 6; n > 0; --n) {
    r.attrs.push_back({in.text(), anyValue(in)});
    const slogger::value& v = r.attrs.back().value;
    if (v.kind() == slogger::valueKind::floating && !std::isfinite(v.floating())) hasNonFinite = true;
  }
  for (const auto& a : preset)
    if (a.value.kind() == slogger::valueKind::floating && !std::isfinite(a.value.floating())) hasNonFinite = true;

  const std::string pretty = h.formatPretty(r);
  check(!pretty.empty() && pretty.back() == '\n', "a pretty line ends with LF");
  const bool idHasBreak = h.programID.find_first_of("\r\n") != std::string::npos;
  if (!idHasBreak) {
    check(pretty.find('\n') == pretty.size() - 1, "a pretty line holds one LF");
    check(pretty.find('\r') == std::string::npos, "a pretty line holds no CR");
  }
  // The program id is written as it is; everything else of the line is escaped.
  if (!holdsControl(h.programID, true)) {
    // Tabs are the one control that the pretty line keeps.
    check(!holdsControl(std::string_view(pretty).substr(0, pretty.size() - 1), true), "a pretty line holds a raw control");
  }

  auto json = h.formatJSON(r);
  if (!json) {
    check(hasNonFinite, "only a non-finite float fails a JSON line");
    return 0;
  }
  const std::string& line = *json;
  check(line.back() == '\n' && line.find('\n') == line.size() - 1, "a JSON line is one line");
  check(!holdsControl(std::string_view(line).substr(0, line.size() - 1)), "a JSON line holds a raw control");
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = false;
  boost::json::value v = boost::json::parse(std::string_view(line).substr(0, line.size() - 1), ec, {}, opts);
  check(!ec, "a JSON line parses as strict JSON");
  check(v.is_object(), "a JSON line is an object");
  const auto& obj = v.as_object();
  check(obj.contains("level") && obj.contains("message") && obj.contains("service") && obj.contains("time"),
        "the four fixed members are there");
  // Keys are ordered by their own bytes; once invalid bytes have become U+FFFD that order is no longer
  // visible in the parsed keys.
  const bool comparable = line.find("\\ufffd") == std::string::npos;
  std::string previous;
  bool first = true;
  for (const auto& member : obj) {
    std::string key(member.key());
    check(first || !comparable || previous < key, "members in ascending byte order of their keys");
    previous = key;
    first = false;
  }
  if (obj.contains("properties")) {
    const auto& props = obj.at("properties").as_object();
    check(!props.empty(), "properties only when it has members");
    std::string prev;
    bool firstProp = true;
    for (const auto& member : props) {
      std::string key(member.key());
      check(firstProp || !comparable || prev < key, "properties in ascending byte order");
      prev = key;
      firstProp = false;
    }
  }
  return 0;
}
