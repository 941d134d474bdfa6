// Errors as values: a Result holds either a value or an error (by default the Dutch sentence
// shown to the user). Any thread may use it; it owns its contents.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltra_support {

// Wraps an error so that Result<std::string> can tell a failure from a text value.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}
inline Failure<std::string> fail(const char* text) { return Failure<std::string>{std::string(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Failure<F> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace veltra_support

#define VELTRA_CONCAT_INNER(a, b) a##b
#define VELTRA_CONCAT(a, b) VELTRA_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function when it failed.
#define VELTRA_TRY(expr)                                                       \
  do {                                                                         \
    auto&& veltra_try_result_ = (expr);                                        \
    if (!veltra_try_result_.ok())                                              \
      return ::veltra_support::fail(std::move(veltra_try_result_).error());    \
  } while (0)

// `VELTRA_ASSIGN(auto x, expr);` declares x from the value of `expr` or returns its error.
#define VELTRA_ASSIGN(lhs, expr) VELTRA_ASSIGN_IMPL(VELTRA_CONCAT(veltra_assign_, __LINE__), lhs, expr)
#define VELTRA_ASSIGN_IMPL(tmp, lhs, expr)                       \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::veltra_support::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
