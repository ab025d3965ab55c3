// What a log handler receives: levels, tagged attribute values, attributes and the record itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace slogger {

// Levels are plain signed integers; these four have names, any other value is allowed too.
constexpr int levelDebug = -4;
constexpr int levelInfo = 0;
constexpr int levelWarn = 4;
constexpr int levelError = 8;

// A wall-clock instant with nanosecond resolution, in UTC.
using timeStamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class valueKind { text, signedInt, unsignedInt, floating, boolean, span, instant, group, lazy, other };

// An error as a log value: it carries the message text that the line formats print.
struct errorValue {
  std::string message;
};

class value;
struct attr;

// An object that yields its log value on request; the value it yields may itself be lazy.
class valuer {
 public:
  virtual ~valuer() = default;
  virtual value logValue() const = 0;
};

// A tagged value of one of the kinds above. Copies are cheap and share lists and lazy objects, which are
// never changed after construction, so copies may travel to other threads.
class value {
 public:
  // An "other" value holding nothing: the null value, and every object that has no kind of its own.
  value() = default;

  static value ofText(std::string s) { return make<std::string>(valueKind::text, std::move(s)); }
  static value ofSigned(std::int64_t v) { return make<std::int64_t>(valueKind::signedInt, v); }
  static value ofUnsigned(std::uint64_t v) { return make<std::uint64_t>(valueKind::unsignedInt, v); }
  static value ofFloat(double v) { return make<double>(valueKind::floating, v); }
  static value ofBool(bool v) { return make<bool>(valueKind::boolean, v); }
  static value ofSpan(std::chrono::nanoseconds d) { return make<std::chrono::nanoseconds>(valueKind::span, d); }
  // The instant is kept as the time since its clock's epoch; no line format shows it.
  static value ofInstant(std::chrono::nanoseconds sinceEpoch) {
    return make<std::chrono::nanoseconds>(valueKind::instant, sinceEpoch);
  }
  static value ofGroup(std::vector<attr> members);
  static value ofLazy(std::shared_ptr<const valuer> v) {
    return make<std::shared_ptr<const valuer>>(valueKind::lazy, std::move(v));
  }
  // An "other" value holding an error.
  static value ofError(errorValue e) { return make<errorValue>(valueKind::other, std::move(e)); }

  valueKind kind() const { return kind_; }

  // Each accessor requires the matching kind.
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int64_t signedInt() const { return std::get<std::int64_t>(v_); }
  std::uint64_t unsignedInt() const { return std::get<std::uint64_t>(v_); }
  double floating() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds span() const { return std::get<std::chrono::nanoseconds>(v_); }
  std::chrono::nanoseconds instant() const { return std::get<std::chrono::nanoseconds>(v_); }
  const std::vector<attr>& group() const { return *std::get<std::shared_ptr<const std::vector<attr>>>(v_); }

  // Returns the error an "other" value holds, or null for every other value.
  const errorValue* error() const { return std::get_if<errorValue>(&v_); }

  // Returns the value with lazy values replaced by what they yield, repeatedly. The chain is followed a
  // bounded number of times; a value still lazy after that, or whose object throws, is returned lazy.
  value resolved() const;

 private:
  using payload = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool,
                               std::chrono::nanoseconds, std::shared_ptr<const std::vector<attr>>,
                               std::shared_ptr<const valuer>, errorValue>;

  template <class T, class U>
  static value make(valueKind k, U&& v) {
    value out;
    out.kind_ = k;
    out.v_.emplace<T>(std::forward<U>(v));
    return out;
  }

  valueKind kind_ = valueKind::other;
  payload v_;
};

struct attr {
  std::string key;
  slogger::value value;
};

inline value value::ofGroup(std::vector<attr> members) {
  using list = std::shared_ptr<const std::vector<attr>>;
  return make<list>(valueKind::group, std::make_shared<const std::vector<attr>>(std::move(members)));
}

struct record {
  timeStamp time;
  int level = levelInfo;
  std::string message;
  std::vector<attr> attrs;
};

}  // namespace slogger
