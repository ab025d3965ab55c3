#include "slogger/slogger.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace slogger {

writeResult streamWriter::write(std::string_view bytes) {
  os_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  os_.flush();
  if (!os_) {
    // A bad stream refuses every later write; clearing it lets the next line try again.
    os_.clear();
    return {0, std::make_error_code(std::io_errc::stream)};
  }
  return {bytes.size(), {}};
}

velmorHandler::velmorHandler(std::shared_ptr<writer> sink, std::shared_ptr<std::mutex> mu, int level, Format format,
                             std::string programID, std::vector<attr> attrs, std::vector<std::string> groups)
    : sink(std::move(sink)),
      mu(std::move(mu)),
      level(level),
      format(format),
      programID(std::move(programID)),
      attrs(std::move(attrs)),
      groups(std::move(groups)) {}

bool velmorHandler::Enabled(int lvl) const { return lvl >= level; }

std::error_code velmorHandler::Handle(const record& r) const {
  std::string line;
  if (format == FormatJSON) {
    auto made = formatJSON(r);
    if (!made) return made.error();
    line = std::move(*made);
  } else {
    line = formatPretty(r);
  }
  std::scoped_lock lock(*mu);
  return sink->write(line).err;
}

std::shared_ptr<const handler> velmorHandler::WithAttrs(std::vector<attr> as) const {
  std::vector<attr> all = attrs;
  all.insert(all.end(), std::make_move_iterator(as.begin()), std::make_move_iterator(as.end()));
  return std::make_shared<const velmorHandler>(sink, mu, level, format, programID, std::move(all), groups);
}

std::shared_ptr<const handler> velmorHandler::WithGroup(std::string_view name) const {
  std::vector<std::string> all = groups;
  if (!name.empty()) all.emplace_back(name);
  return std::make_shared<const velmorHandler>(sink, mu, level, format, programID, attrs, std::move(all));
}

std::string velmorHandler::keyPrefix() const {
  std::string prefix;
  for (const std::string& g : groups) {
    prefix += g;
    prefix += '.';
  }
  return prefix;
}

std::string velmorHandler::formatPretty(const record& r) const {
  const std::string prefix = keyPrefix();
  std::string attrText;
  auto add = [&](const attr& a) {
    std::string one = formatAttr(prefix, a);
    if (one.empty()) return;
    attrText += attrText.empty() ? " [" : ", ";
    attrText += one;
  };
  for (const attr& a : attrs) add(a);
  for (const attr& a : r.attrs) add(a);
  if (!attrText.empty()) attrText += ']';

  std::string line = timeText(r.time);
  line += " [";
  line += programID;
  line += "] ";
  line += levelName(r.level);
  line += ' ';
  // A client's path reaches the line; read in a terminal, its escape sequences would run there.
  line += escapeControls(stripNewlines(r.message));
  line += escapeControls(stripNewlines(attrText));
  line += '\n';
  return line;
}

logger NewFormat(std::shared_ptr<writer> sink, int level, std::string programID, Format format) {
  return logger(std::make_shared<const velmorHandler>(std::move(sink), std::make_shared<std::mutex>(), level, format,
                                                      std::move(programID)));
}

logger NewFormat(std::ostream& sink, int level, std::string programID, Format format) {
  return NewFormat(std::make_shared<streamWriter>(sink), level, std::move(programID), format);
}

logger New(std::shared_ptr<writer> sink, int level, std::string programID) {
  return NewFormat(std::move(sink), level, std::move(programID), FormatPretty);
}

logger New(std::ostream& sink, int level, std::string programID) {
  return NewFormat(sink, level, std::move(programID), FormatPretty);
}

namespace {

std::string prettyFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  decimalDigits d = shortestDigits(v);
  if (d.exponent < -4 || d.exponent >= 6) return exponentDecimal(d, true);
  return plainDecimal(d);
}

}  // namespace

std::string formatAttr(std::string_view prefix, const attr& a) {
  std::string head;
  head += prefix;
  head += a.key;
  head += ": ";
  const value v = a.value.resolved();
  switch (v.kind()) {
    case valueKind::text:
      return head + v.text();
    case valueKind::signedInt:
      return head + std::to_string(v.signedInt());
    case valueKind::unsignedInt:
      return head + std::to_string(v.unsignedInt());
    case valueKind::floating:
      return head + prettyFloat(v.floating());
    case valueKind::boolean:
      return head + (v.boolean() ? "true" : "false");
    case valueKind::other:
      if (const errorValue* e = v.error()) return head + e->message;
      return {};
    case valueKind::span:
    case valueKind::instant:
    case valueKind::group:
    case valueKind::lazy:
      return {};
  }
  return {};
}

std::string_view levelName(int level) {
  if (level >= levelError) return "ERROR";
  if (level >= levelWarn) return "WARNING";
  if (level >= levelInfo) return "INFO";
  if (level >= levelDebug) return "DEBUG";
  return "TRACE";
}

std::string stripNewlines(std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) return std::string(s);
  // One left-to-right scan gives the same text as replacing CR LF pairs first and lone LF and CR after:
  // a CR is part of a pair exactly when an LF follows it, and "|||" holds neither byte.
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "|||";
      ++i;
    } else if (s[i] == '\r' || s[i] == '\n') {
      out += "|||";
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// The length of the control character that begins at s[i], 0 when none does. 0xC2 and 0xE2 only ever
// lead a UTF-8 sequence, so these byte patterns are always the characters they look like.
std::size_t controlAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  // A tab moves the cursor and nothing else, and the format has always written it as it is.
  if ((c < 0x20 && c != '\t') || c == 0x7f) return 1;
  if (c == 0xc2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9f) return 2;
  if (c == 0xe2 && b(i + 1) == 0x80 && (b(i + 2) == 0xa8 || b(i + 2) == 0xa9)) return 3;
  return 0;
}

}  // namespace

std::string escapeControls(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && controlAt(s, i) == 0) ++i;
  if (i == s.size()) return std::string(s);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    const std::size_t n = controlAt(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    char32_t cp = static_cast<unsigned char>(s[i]);
    if (n == 2) cp = static_cast<unsigned char>(s[i + 1]);  // U+0080 to U+009F: the second byte is it
    if (n == 3) cp = 0x2000 + (static_cast<unsigned char>(s[i + 2]) & 0x3f);
    i += n;
    char digits[8];
    int k = 0;
    do {
      digits[k++] = hex[cp & 0xf];
      cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    while (k > 0) out += digits[--k];
    out += '}';
  }
  return out;
}

std::string timeText(timeStamp t) {
  // floor, not a cast, so that instants before 1970 keep a fraction in [0, 1 s). The calendar comes
  // from <chrono>'s arithmetic: gmtime_r would load the zone database on first use, for nothing.
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count() / 1000));
  return buf;
}

decimalDigits shortestDigits(double v) {
  // Scientific form gives the shortest round-trip digits as d1.d2...dne±XX; the fixed form would print
  // the exact binary value of large numbers instead.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  decimalDigits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exp = s.substr(e + 1);
  bool negExp = false;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    negExp = exp.front() == '-';
    exp.remove_prefix(1);
  }
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  if (negExp) d.exponent = -d.exponent;
  return d;
}

std::string plainDecimal(const decimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string exponentDecimal(const decimalDigits& d, bool padNegative) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  const int mag = d.exponent < 0 ? -d.exponent : d.exponent;
  if (mag < 10 && (d.exponent >= 0 || padNegative)) out += '0';
  out += std::to_string(mag);
  return out;
}

}  // namespace slogger
