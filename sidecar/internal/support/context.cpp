/*
 * Keeps each context as a shared state with a done flag, a reason, an optional deadline and a
 * table of callbacks. Every ending goes through end_state, which keeps the first reason, wakes the
 * waiters and then runs the callbacks one by one with the lock released. A child hangs on its
 * parent through such a callback, so an ending travels down the tree but not up. Deadlines wait in
 * one queue, served by a background thread.
 */
#include "support/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quorvin {

const Error& ErrCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  // IDs start at 1 because 0 means "none", both in running_id and in a Registration.
  unsigned long next_id = 1;
  unsigned long running_id = 0;
  std::thread::id running_thread;
  Registration parent_link;  // keeps the parent's callback for this child registered
};

namespace {

void end_state(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::unique_lock lock(s->mu);
  if (s->done) return;
  s->done = true;
  s->err = why;
  s->cv.notify_all();
  // Callbacks stay in the map until they run, so that unregistering a pending one stops it.
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    auto fn = std::move(it->second);
    s->running_id = it->first;
    s->running_thread = std::this_thread::get_id();
    s->callbacks.erase(it);
    // Callbacks may lock this state again, as the one set up in with_cancel does to read the
    // reason, so holding the lock here would deadlock.
    lock.unlock();
    fn();
    lock.lock();
    s->running_id = 0;
    s->cv.notify_all();
  }
}

// One thread ends every context whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(s));
    // The new deadline may be earlier than the one the loop is sleeping towards.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      // A callback may create a context with a deadline, which calls add and needs this lock.
      lock.unlock();
      if (auto s = weak.lock()) end_state(s, ErrDeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context Context::background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::with_cancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
  }
  // The child's parent_link owns the parent's state, so a strong pointer to the child in the
  // parent's callback would form a cycle.
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> parent = s_;
  child->parent_link = on_done([weak, parent] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c || !p) return;
    Error why;
    {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    end_state(c, why);
  });
  auto cancel = [weak] {
    if (auto c = weak.lock()) end_state(c, ErrCanceled());
  };
  return {Context(child), cancel};
}

std::pair<Context, std::function<void()>> Context::with_deadline(Clock::time_point when) const {
  auto [child, cancel] = with_cancel();
  {
    std::lock_guard lock(child.s_->mu);
    // The inherited deadline is no later, and the parent's ending will reach the child, so no
    // timer entry is needed.
    if (child.s_->deadline && *child.s_->deadline <= when) return {child, cancel};
    child.s_->deadline = when;
  }
  if (when <= Clock::now()) {
    // Ending it here makes the child done on return, without waiting for the timer thread.
    end_state(child.s_, ErrDeadlineExceeded());
  } else {
    DeadlineTimer::instance().add(when, child.s_);
  }
  return {child, cancel};
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  // Waiters wake before the callbacks run, so callbacks may still be running when this returns.
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool Context::wait_for(Clock::duration d) const {
  return wait_until(Clock::now() + d);
}

bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return s_->done; });
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  std::unique_lock lock(s_->mu);
  // Testing done and adding the callback under one lock keeps end_state from slipping in between
  // and missing it.
  if (s_->done) {
    lock.unlock();
    fn();
    return {};
  }
  Registration r;
  r.state_ = s_;
  r.id_ = s_->next_id++;
  s_->callbacks.emplace(r.id_, std::move(fn));
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // `old` unregisters the previous callback when the block ends, and may wait there for it to
    // finish.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_ || id_ == 0) return;
  std::unique_lock lock(state_->mu);
  // Still in the map means it had not started and now never will.
  if (state_->callbacks.erase(id_) > 0) return;
  // Already running on another thread: wait until it has finished.
  if (state_->running_thread != std::this_thread::get_id()) {
    // A callback that destroys its own handle skips this wait, since it would be waiting for
    // itself.
    state_->cv.wait(lock, [&] { return state_->running_id != id_; });
  }
}

}  // namespace quorvin
