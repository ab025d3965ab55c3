// The structured-logging front end: a logger turns a level, a message and alternating keys and values
// into a record, classifying each value by its C++ type, and hands the record to a handler.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "slogger/record.h"

namespace slogger {

// What a logger hands its records to. Implementations are immutable after construction, so every
// operation may be called from any thread at the same time.
class handler {
 public:
  virtual ~handler() = default;
  // Returns whether a record of this level is wanted; a logger makes no record otherwise.
  virtual bool Enabled(int level) const = 0;
  // Writes the record; returns the failure of making or writing its line.
  virtual std::error_code Handle(const record& r) const = 0;
  // Returns a handler that also prints these attributes, after any it already had, ahead of each record's own.
  virtual std::shared_ptr<const handler> WithAttrs(std::vector<attr> as) const = 0;
  // Returns a handler whose keys are qualified by this group name, inside any groups it already had.
  virtual std::shared_ptr<const handler> WithGroup(std::string_view name) const = 0;
};

template <class T>
value toValue(T&& v);

namespace detail {

template <class T>
struct isDuration : std::false_type {};
template <class R, class P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct isTimePoint : std::false_type {};
template <class C, class D>
struct isTimePoint<std::chrono::time_point<C, D>> : std::true_type {};

template <class T>
concept textLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                   std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
concept hasLogValue = requires(const T& t) { t.logValue(); };

template <class T>
class lazyHolder final : public valuer {
 public:
  explicit lazyHolder(T obj) : obj_(std::move(obj)) {}
  value logValue() const override { return toValue(obj_.logValue()); }

 private:
  T obj_;
};

template <class K>
concept keyLike = std::is_convertible_v<K, std::string_view> && !std::is_same_v<std::remove_cvref_t<K>, attr>;

// Pairs the log call's arguments into attributes. The overloads are declared first because each one
// continues with the rest of the arguments, which may start with any kind.
inline void appendAttrs(std::vector<attr>&) {}
template <class... Rest>
void appendAttrs(std::vector<attr>& out, attr a, Rest&&... rest);
template <keyLike K, class V, class... Rest>
void appendAttrs(std::vector<attr>& out, K&& key, V&& val, Rest&&... rest);
template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, attr>)
void appendAttrs(std::vector<attr>&, T&&) {
  static_assert(!sizeof(T*), "log arguments are key, value pairs or attrs: this key has no value");
}

template <class... Rest>
void appendAttrs(std::vector<attr>& out, attr a, Rest&&... rest) {
  out.push_back(std::move(a));
  appendAttrs(out, std::forward<Rest>(rest)...);
}

template <keyLike K, class V, class... Rest>
void appendAttrs(std::vector<attr>& out, K&& key, V&& val, Rest&&... rest) {
  out.push_back(attr{std::string(std::string_view(key)), toValue(std::forward<V>(val))});
  appendAttrs(out, std::forward<Rest>(rest)...);
}

}  // namespace detail

// Returns the log value of v, classified by its type: strings are text; bool is a boolean; other signed
// and unsigned integers are signed and unsigned; float and double are float; durations are time spans;
// time points are instants; a std::vector<attr> is a group; an object with a const logValue() member is
// lazy; a non-zero std::error_code is an error with ec.message() as its text, a zero one a null value;
// an errorValue is an error; a value stays itself; everything else, a null string pointer included, is
// "other" holding nothing.
template <class T>
value toValue(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, value>) {
    return std::forward<T>(v);
  } else if constexpr (detail::textLike<D>) {
    if constexpr (std::is_pointer_v<std::remove_reference_t<T>>) {  // a literal cannot be null
      if (v == nullptr) return value();
    }
    return value::ofText(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, bool>) {
    return value::ofBool(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return value::ofSigned(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return value::ofUnsigned(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return value::ofFloat(static_cast<double>(v));
  } else if constexpr (detail::isDuration<D>::value) {
    return value::ofSpan(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::isTimePoint<D>::value) {
    return value::ofInstant(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()));
  } else if constexpr (std::is_same_v<D, std::vector<attr>>) {
    return value::ofGroup(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    if (!v) return value();
    return value::ofError(errorValue{v.message()});
  } else if constexpr (std::is_same_v<D, errorValue>) {
    return value::ofError(std::forward<T>(v));
  } else if constexpr (detail::hasLogValue<D>) {
    return value::ofLazy(std::make_shared<const detail::lazyHolder<D>>(std::forward<T>(v)));
  } else {
    return value();
  }
}

// A copyable front end over a shared handler. Every member may be called from any thread; the handler
// writes each record as one whole line.
class logger {
 public:
  // A logger without a handler: it discards every record.
  logger() = default;
  explicit logger(std::shared_ptr<const handler> h) : h_(std::move(h)) {}

  // Makes a record stamped with the current time and hands it to the handler, unless the handler does not
  // want the level. Arguments are key, value pairs (keys are text) or ready attrs, in any mix; a key
  // without a value does not compile. The handler's failure is discarded: logging never changes what the
  // caller does.
  template <class... Args>
  void log(int level, std::string_view msg, Args&&... args) const {
    if (!h_ || !h_->Enabled(level)) return;
    record r{now(), level, std::string(msg), {}};
    r.attrs.reserve(sizeof...(Args));
    detail::appendAttrs(r.attrs, std::forward<Args>(args)...);
    (void)h_->Handle(r);
  }

  template <class... Args>
  void debug(std::string_view msg, Args&&... args) const {
    log(levelDebug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(std::string_view msg, Args&&... args) const {
    log(levelInfo, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(std::string_view msg, Args&&... args) const {
    log(levelWarn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(std::string_view msg, Args&&... args) const {
    log(levelError, msg, std::forward<Args>(args)...);
  }

  // Returns a logger whose records carry these attributes (same argument rules as log) ahead of their own.
  template <class... Args>
  logger with(Args&&... args) const {
    if (!h_) return *this;
    std::vector<attr> as;
    detail::appendAttrs(as, std::forward<Args>(args)...);
    return logger(h_->WithAttrs(std::move(as)));
  }

  // Returns a logger whose keys are qualified by the group name.
  logger withGroup(std::string_view name) const;

 private:
  static timeStamp now();

  std::shared_ptr<const handler> h_;
};

}  // namespace slogger
