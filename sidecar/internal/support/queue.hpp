// A bounded first-in first-out queue between threads: senders never wait (`try_send`), one
// receiver blocks until an item arrives or its context ends. A `Waiter` lets one thread wait on
// several queues at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/context.hpp"

namespace quorvin {

// Wakes a thread that waits on several queues.
class Waiter {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
  }
  unsigned long generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Waits until `notify` runs after `seen`, or `ctx` ends. True when notified.
  bool wait(const Context& ctx, unsigned long seen) {
    auto reg = ctx.on_done([this] { notify(); });
    return wait_linked(ctx, seen);
  }
  // The same, for a loop that has linked the context's end to `notify` once, outside the loop.
  bool wait_linked(const Context& ctx, unsigned long seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen || ctx.done(); });
    return generation_ != seen;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned long generation_ = 0;
};

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Puts `v` in the queue when there is room; false (and `v` dropped) when it is full.
  bool try_send(T v) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      // Waiters never take a queue's lock, so waking them under it cannot deadlock.
      for (auto& w : waiters_) w->notify();
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Blocks until an item arrives (returned) or `ctx` ends (nullopt).
  std::optional<T> recv(const Context& ctx) {
    auto reg = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.done(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  void add_waiter(std::shared_ptr<Waiter> w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(std::move(w));
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvin
