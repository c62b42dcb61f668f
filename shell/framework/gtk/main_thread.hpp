// Work handed to the GTK event loop from other threads. After the loop has ended, queued and
// later work is dropped and synchronous calls fail instead of waiting forever.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "framework/result.hpp"

namespace fw::gtk {

class MainThread {
 public:
  // Marks the calling thread as the loop's thread.
  static void init();
  static bool is_current();
  // Runs `task` on the loop's thread later; false once the loop has ended.
  static bool post(std::function<void()> task);
  // Ends the hand-over: queued work is dropped.
  static void close();

  // Runs `fn` on the loop's thread and waits for its result (inline when already there).
  template <typename T>
  static Result<T> call(std::function<Result<T>()> fn) {
    if (is_current()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return ended();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return ended();
    }
  }

 private:
  static Error ended() { return Error("the event loop has ended"); }
};

}  // namespace fw::gtk
