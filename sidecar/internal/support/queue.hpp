// A bounded first-in first-out queue between threads: senders never wait (`try_send`), one
// receiver blocks until an item arrives or its context ends. A `Waiter` lets one thread wait on
// several queues at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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

// What a full queue gives up for a new item, and which items a newer one makes needless.
template <typename T>
struct Backlog {
  // Null: a full queue drops the new item, so the reader gets the first `capacity` items.
  // Otherwise the reader wants the latest state: an item for which `partial` holds is replaced
  // by whatever is sent after it, and a full queue drops its oldest item.
  bool (*partial)(const T&) = nullptr;
  // Told on the reader's thread how many items were dropped, once the reader has caught up (its
  // queue is empty again): one report per stretch of falling behind, however many items it lost.
  std::function<void(std::size_t)> on_drops;
};

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity, Backlog<T> backlog = {})
      : capacity_(capacity), backlog_(std::move(backlog)) {}

  // Puts `v` in the queue; false when it was dropped instead (a full queue that keeps the first
  // items). A queue that keeps the latest state always takes it.
  bool try_send(T v) {
    {
      std::lock_guard lock(mu_);
      if (backlog_.partial && !items_.empty() && backlog_.partial(items_.back())) {
        items_.back() = std::move(v);  // the reader has not seen it, and the new item says more
      } else {
        if (items_.size() >= capacity_) {
          ++dropped_;
          if (!backlog_.partial) return false;
          items_.pop_front();
        }
        items_.push_back(std::move(v));
      }
      // Waiters never take a queue's lock, so waking them under it cannot deadlock.
      for (auto& w : waiters_) w->notify();
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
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
    return take(lock);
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
  // Takes the oldest item; reports the drops outside the lock when that empties the queue.
  T take(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    std::size_t dropped = items_.empty() ? std::exchange(dropped_, 0) : 0;
    lock.unlock();
    if (dropped > 0 && backlog_.on_drops) backlog_.on_drops(dropped);
    return v;
  }

  const std::size_t capacity_;
  const Backlog<T> backlog_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t dropped_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvin
