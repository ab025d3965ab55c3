/*
 * Writes JSON text straight into a string in one pass, keeping no stack of open containers. Keys
 * and string values both go through appendString, which copies valid characters whole and puts
 * escapes in place of the rest. The begin, key and value calls all start with separate(), and a
 * single flag, needComma_, carries the state from one call to the next.
 */
#include "base/json_write.h"

#include <charconv>

#include "base/utf8.h"

namespace base::json {

void appendString(std::string& out, std::string_view s, bool escapeHTML, bool escapeDelAndC1) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escaped = [&](unsigned c) {
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      const char32_t r = decodeRune(s, i);
      // A U+FFFD that is really in the input takes three bytes, so only a width of one marks an
      // invalid byte.
      if (r == replacementChar && i - start == 1) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else if (escapeDelAndC1 && r <= 0x9F) {
        // Multi-byte characters start at U+0080, so r is in U+0080 to U+009F here and fits the two
        // hex digits.
        escaped(r);
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&')) || (escapeDelAndC1 && c == 0x7F)) {
      escaped(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void writer::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

writer& writer::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

writer& writer::endObject() {
  out_ += '}';
  // The closed object is itself a finished value, so whatever follows it needs a comma.
  needComma_ = true;
  return *this;
}

writer& writer::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

writer& writer::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

writer& writer::key(std::string_view k) {
  separate();
  appendString(out_, k, escapeHTML_, escapeDelAndC1_);
  out_ += ':';
  // The value's own separate() must not put a comma after the colon; it sets the flag again for
  // the next member.
  needComma_ = false;
  return *this;
}

writer& writer::string(std::string_view s) {
  separate();
  appendString(out_, s, escapeHTML_, escapeDelAndC1_);
  return *this;
}

writer& writer::integer(std::int64_t v) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

writer& writer::unsignedInteger(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

writer& writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

writer& writer::null() {
  separate();
  out_ += "null";
  return *this;
}

writer& writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace base::json
