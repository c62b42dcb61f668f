// Cancellation with an optional deadline and a parent, shared by every task of the engine.
// A child ends when its parent ends, when it is cancelled, or when its deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "support/error.hpp"

namespace quorvin {

using Clock = std::chrono::steady_clock;

// The two reasons a context ends; compare with `Error::is`.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context background();

  // A child that ends with its parent or when `cancel` runs.
  std::pair<Context, std::function<void()>> with_cancel() const;
  // A child that also ends at `when` (or at the parent's earlier deadline).
  std::pair<Context, std::function<void()>> with_deadline(Clock::time_point when) const;
  std::pair<Context, std::function<void()>> with_timeout(Clock::duration d) const {
    return with_deadline(Clock::now() + d);
  }

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks for at most `d`; true when the context ended.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;

  // Runs `fn` once when the context ends (at once when it has already ended). The returned
  // handle unregisters `fn` when destroyed; after that, `fn` is not running and never will.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quorvin
