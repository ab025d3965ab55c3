// The JSON writer: compact documents, with the string escaping that responses and log lines share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json {

// Appends s as a quoted JSON string. Quotation mark and backslash are escaped, \b \f \n \r \t are used,
// other bytes below 0x20 become \u00XX, U+2028 and U+2029 become \u2028 and \u2029, and each byte that
// is not part of valid UTF-8 becomes \ufffd. With escapeHTML, "<", ">" and "&" become \u003c, \u003e, \u0026.
// With escapeDelAndC1, DEL and U+0080 to U+009F become \u007f and \u0080 to \u009f, so that no character
// a terminal acts on is left raw; for log lines, which people read in terminals.
void appendString(std::string& out, std::string_view s, bool escapeHTML, bool escapeDelAndC1 = false);

// Builds one compact JSON document. Callers open and close objects and arrays in matching pairs and give
// every object member a key first; the writer places the commas and colons.
class writer {
 public:
  explicit writer(bool escapeHTML = true, bool escapeDelAndC1 = false)
      : escapeHTML_(escapeHTML), escapeDelAndC1_(escapeDelAndC1) {}

  writer& beginObject();
  writer& endObject();
  writer& beginArray();
  writer& endArray();
  writer& key(std::string_view k);
  writer& string(std::string_view s);
  writer& integer(std::int64_t v);
  writer& unsignedInteger(std::uint64_t v);
  writer& boolean(bool v);
  writer& null();
  // Appends text that is already valid JSON, such as a formatted number.
  writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool escapeHTML_;
  bool escapeDelAndC1_;
  bool needComma_ = false;
};

}  // namespace base::json
