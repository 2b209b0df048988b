// Failures travel as values. Result<T, E> holds either the value or the error;
// nothing here throws across a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vdm {
inline namespace base {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}
  template <class E2>
  requires(!std::is_same_v<E2, E> && std::is_constructible_v<E, E2>) Result(Failure<E2> f)
      : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};

// A result with no value: Status<E> is ok or carries an E.
template <class E>
using Status = Result<Unit, E>;

template <class E>
Status<E> ok_status() {
  return Unit{};
}

}  // namespace base
}  // namespace vdm
