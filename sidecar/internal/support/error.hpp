// Errors as values: a message plus an optional cause, so that a wrapped error ("capture: %w")
// still answers to the identity checks of the error it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvin {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message);

  // A sentinel error: compares by identity through `is`, even after wrapping.
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // "prefix" + cause's text, keeping the cause for `is` (the %w of the engine's messages).
  static Error wrap(std::string_view prefix, const Error& cause);
  // "prefix" + cause's text + "suffix", keeping the cause ("stage: %w: %s").
  static Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& message() const;
  Error cause() const;  // no error when there is none

  // True when this error or any error in its cause chain is `target` (the same instance).
  bool is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Either a value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design
  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const {
    static const Error none;
    return v_.index() == 1 ? std::get<1>(v_) : none;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorvin
