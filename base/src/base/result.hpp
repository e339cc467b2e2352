/*
 * Holds either a T (variant index 0) or an error E (index 1), with a separate specialisation for
 * void. Callers return a plain value, or an error wrapped by unexpected(), and both convert
 * implicitly into Result. Callers then test has_value() or operator bool before reading value() or
 * error().
 */
#pragma once
// A value or an error, shaped like std::expected (which C++20 lacks).

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <class E>
struct Unexpected {
  E error;
};

/// Wraps an error so that it converts into any Result with that error type.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Implicit so that a function can write `return n / 2;` for a Result<int, E>.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Accepts any Unexpected whose payload converts to E, so unexpected("text") fills a std::string
  // error.
  template <class U>
  requires std::is_convertible_v<U, E> Result(Unexpected<U> error)
      : state_(std::in_place_index<1>, E(std::move(error.error))) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // std::get throws std::bad_variant_access when the Result holds an error instead.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // On an rvalue Result the value is moved out instead of copied.
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // A default-constructed Result<void, E> means success, because the optional error is empty.
  Result() = default;
  template <class U>
  requires std::is_convertible_v<U, E> Result(Unexpected<U> error)
      : error_(E(std::move(error.error))) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}

  // Only meaningful after has_value() returned false; the optional is empty on success.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace velmora
