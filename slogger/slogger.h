// The log handler: turns each record into one line, pretty or JSON, and writes it whole to a byte sink
// under a mutex shared by the handler and every handler derived from it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/result.h"
#include "slogger/logger.h"
#include "slogger/record.h"

namespace slogger {

struct writeResult {
  std::size_t bytes = 0;
  std::error_code err;
};

// A byte sink. The handler calls write once per line, and only while holding its mutex.
class writer {
 public:
  virtual ~writer() = default;
  // Writes the bytes; returns how many were written and the failure, if any.
  virtual writeResult write(std::string_view bytes) = 0;
};

// A sink over a stream: each line is written and flushed. When the stream goes bad the write reports
// std::io_errc::stream and clears the stream's state, so the next line is tried afresh.
class streamWriter final : public writer {
 public:
  explicit streamWriter(std::ostream& os) : os_(os) {}
  writeResult write(std::string_view bytes) override;

 private:
  std::ostream& os_;
};

enum Format : int { FormatPretty = 0, FormatJSON = 1 };

// Failures of making a JSON line: a float that JSON cannot hold.
enum class jsonError { nanValue = 1, positiveInfinity, negativeInfinity };
std::error_code make_error_code(jsonError e);

// A property value of a JSON line.
using jsonValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

class velmorHandler final : public handler {
 public:
  velmorHandler(std::shared_ptr<writer> sink, std::shared_ptr<std::mutex> mu, int level, Format format,
                std::string programID, std::vector<attr> attrs = {}, std::vector<std::string> groups = {});

  // True when level is at least the handler's minimum level.
  bool Enabled(int level) const override;
  // Makes the record's line without a lock, then writes it with one call to the sink under mu. Returns
  // the failure of making a JSON line (nothing is written then) or the sink's failure.
  std::error_code Handle(const record& r) const override;
  // Returns a handler with the same sink, mutex, level, format and program id.
  std::shared_ptr<const handler> WithAttrs(std::vector<attr> as) const override;
  // As WithAttrs; an empty name opens no group.
  std::shared_ptr<const handler> WithGroup(std::string_view name) const override;
  int Level() const { return level; }

  // Returns the pretty line, LF included; it never fails.
  std::string formatPretty(const record& r) const;
  // Returns the JSON line, LF included; fails with a jsonError when a shown float is NaN or infinite.
  base::result<std::string> formatJSON(const record& r) const;
  // Returns the members of "properties": preset attributes first, then the record's, a later member
  // replacing an earlier one with the same key.
  std::map<std::string, jsonValue> properties(const record& r) const;

  // Returns the group names joined and closed with ".", or the empty text when there are none.
  std::string keyPrefix() const;

  // None of the fields change after construction.
  const std::shared_ptr<writer> sink;
  const std::shared_ptr<std::mutex> mu;  // held only for the sink's write of one line
  const int level;
  const Format format;
  const std::string programID;
  const std::vector<attr> attrs;
  const std::vector<std::string> groups;
};

// Each returns a logger over a new handler that writes lines of records at level or above to the sink,
// with programID in every line; each call makes its own mutex and starts with no preset attributes or
// groups. New writes pretty lines. A stream must outlive the logger and every logger derived from it.
logger New(std::ostream& sink, int level, std::string programID);
logger New(std::shared_ptr<writer> sink, int level, std::string programID);
logger NewFormat(std::ostream& sink, int level, std::string programID, Format format);
logger NewFormat(std::shared_ptr<writer> sink, int level, std::string programID, Format format);

// Returns the pretty rendering of one attribute, "prefix key: value" before line breaks and other controls
// are replaced, or the empty text when its resolved value is not shown (time spans, instants, groups, lazy
// values, and "other" values without an error).
std::string formatAttr(std::string_view prefix, const attr& a);

// Returns the JSON member of one attribute; false when the attribute gives no member.
struct jsonMember {
  std::string key;
  jsonValue value;
  bool present = false;
};
jsonMember attrValue(std::string_view prefix, const attr& a);

// Returns ERROR (8 and above), WARNING (4 to 7), INFO (0 to 3), DEBUG (-4 to -1) or TRACE (below -4).
std::string_view levelName(int level);

// Returns the text with each CR LF pair, then each lone LF or CR, replaced by "|||".
std::string stripNewlines(std::string_view s);

// Returns the text with each character that a terminal acts on instead of showing it written as "\u{",
// its code point in lower-case hexadecimal without leading zeros, and "}": the C0 controls U+0000 to
// U+001F but tab, DEL, the C1 controls U+0080 to U+009F (as UTF-8), U+2028 and U+2029. ESC becomes \u{1b}.
// Everything else, bytes that are not valid UTF-8 included, is kept; a text without such characters
// comes back unchanged.
std::string escapeControls(std::string_view s);

// Returns the time in UTC as YYYY-MM-DDThh:mm:ss.ffffffZ, the fraction truncated to microseconds.
std::string timeText(timeStamp t);

// The shortest decimal digits that read back as a finite double: the value is
// (negative ? -1 : 1) * d1.d2...dn * 10^exponent, with no trailing zeros in digits except for zero itself.
struct decimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
decimalDigits shortestDigits(double v);
// Returns the digits in plain decimal form, without exponent.
std::string plainDecimal(const decimalDigits& d);
// Returns d1[.d2...dn]e<sign><exponent>; the exponent has at least two digits when it is positive, and
// also when it is negative if padNegative is set.
std::string exponentDecimal(const decimalDigits& d, bool padNegative);

}  // namespace slogger

template <>
struct std::is_error_code_enum<slogger::jsonError> : std::true_type {};
