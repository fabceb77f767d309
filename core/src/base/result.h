/*
 * Carries either a value or an error out of a function. fail wraps an error in Unexpected, whose
 * own type lets the Result constructors tell it from a value, and the caller must test ok before
 * reading either side. A Result with a value type keeps both in a variant; the void form needs
 * just an error and a flag.
 */
#pragma once
// A value or an error. Errors are values throughout the program; this is the
// one carrier for them (std::expected is C++23).
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace wendrill_core {

template <class E>
struct Unexpected {
  E error;
};

// The decay drops references and turns arrays into pointers: fail("x") gives an Unexpected<const
// char*>, which converts to a Result whose E is std::string.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Implicit on purpose: a function returns its value or fail(error) as it is.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class U>
  requires std::is_convertible_v<U, E> Result(Unexpected<U> e)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  // Access goes by index, 0 for the value and 1 for the error, so T and E may be the same type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
  requires std::is_convertible_v<U, E> Result(Unexpected<U> e)  // NOLINT(google-explicit-constructor)
      : err_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(failed_);
    return err_;
  }
  const E& error() const& {
    assert(failed_);
    return err_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(err_);
  }

 private:
  // Default-constructed on success, so E needs a default constructor; failed_ alone tells whether
  // it counts.
  E err_{};
  bool failed_ = false;
};

}  // namespace wendrill_core
