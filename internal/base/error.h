// The one error value of the program and the Result<T> that carries a value or an error.
//
// An Error is empty on success. Otherwise it holds its whole message text and at most one
// wrapped inner error. Wrapping keeps the inner error identifiable: Is() walks the chain and
// compares by identity, so a sentinel declared once at namespace scope (for example
// updater::ErrUntrustedManifest) can be recognised through any number of context prefixes.
// Copies share the same immutable node, which is what makes identity survive copying.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  // Success.
  Error() = default;

  // A new error with the given text and nothing wrapped. Each call makes a distinct identity;
  // a sentinel is one such value kept at namespace scope.
  static Error New(std::string text);

  // "context: inner", wrapping inner so that Is() still finds it.
  // An empty inner gives an empty (success) result.
  static Error Wrap(std::string_view context, const Error& inner);

  // An error whose whole text is given by the caller and which wraps inner. This is the form
  // for messages where the wrapped error is not a plain suffix, such as "sha256 mismatch: size 3,
  // want 4" wrapping the sentinel "sha256 mismatch".
  static Error WrapText(std::string text, const Error& inner);

  // Shorthand for Wrap(context, *this).
  Error Wrap(std::string_view context) const { return Wrap(context, *this); }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when there is an error

  // The full message; empty on success.
  const std::string& message() const;

  // True when this error is target or wraps it, at any depth. Never true for empty values.
  bool Is(const Error& target) const;

  // The wrapped inner error, empty when there is none.
  Error Unwrap() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A value of type T, or an error. Constructed from either; never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
