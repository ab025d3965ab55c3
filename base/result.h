// A value or an error, with std::expected's member names, until the project moves to C++23.
#pragma once

#include <system_error>
#include <utility>
#include <variant>

namespace base {

// Wrapping an error in its own type lets result's constructors tell it from a value, even when T
// and E are the same type.
template <class E>
struct unexpected {
  E value;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E = std::error_code>
class result {
 public:
  result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  result(unexpected<E> e) : v_(std::in_place_index<1>, std::move(e.value)) {}
  // The explicit E(...) conversion also accepts a G that E takes only through an explicit
  // constructor.
  template <class G>
  result(unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get checks the index, so dereferencing a result that holds an error throws
  // std::bad_variant_access.
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  // Index 0 holds the value and 1 the error; has_value() relies on this order.
  std::variant<T, E> v_;
};

}  // namespace base
