// Failures are values: every fallible function returns a Result<T, E>, where E is the
// module's error type with a text() that gives its exact sentence. Nothing throws across
// module borders.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qmar {

// The error side of a Result, spelled at a return site: `return Err{DecodeError::...};`.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  // Any error convertible to E: a wrapping error type converts from the wrapped one.
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// A Result that carries no value on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : failed_(true), e_(std::move(e.error)) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return e_; }
  const E& error() const& { assert(!ok()); return e_; }
  E&& error() && { assert(!ok()); return std::move(e_); }

 private:
  bool failed_ = false;
  E e_{};
};

template <class E>
using Status = Result<void, E>;

}  // namespace qmar

// Propagation helpers (GNU statement expressions, supported by g++ and clang).
// QMAR_TRY(expr) evaluates to the value of a Result, or returns its error from the caller.
#define QMAR_TRY(...)                                                   \
  ({                                                                    \
    auto&& qmar_try_result_ = (__VA_ARGS__);                            \
    if (!qmar_try_result_.ok())                                         \
      return ::qmar::Err{std::move(qmar_try_result_).error()};          \
    std::move(qmar_try_result_).value();                                \
  })

// QMAR_CHECK(expr) returns the error of a Result from the caller, and ignores its value.
#define QMAR_CHECK(...)                                                 \
  do {                                                                  \
    auto&& qmar_check_result_ = (__VA_ARGS__);                          \
    if (!qmar_check_result_.ok())                                       \
      return ::qmar::Err{std::move(qmar_check_result_).error()};        \
  } while (0)
