#include "audio/chunk.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quorvin::audio {
namespace {

void ring(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void clear(int fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

// Takes a ring of a non-blocking descriptor: true when it had rung.
bool take(int fd) {
  std::uint64_t v = 0;
  return ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

// Sets the timer to ring at `at` (the steady clock is CLOCK_MONOTONIC); none disarms it.
// Setting it also forgets a ring that nobody took.
void set_timer(int fd, std::optional<Clock::time_point> at) {
  itimerspec when{};
  if (at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    // An all-zero time would disarm the timer, so such a time becomes 1 ns, long past, and rings
    // at once.
    if (ns <= 0) ns = 1;
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

ChunkQueue::~ChunkQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (tick_fd_ >= 0) ::close(tick_fd_);
}

// Called with the mutex held. `rung_` limits this to one write per sleep, however many chunks,
// closes or interrupts come before the reader wakes.
void ChunkQueue::ring_reader() {
  if (!batch_waiting_ || rung_) return;
  ring(wake_fd_);
  rung_ = true;
}

void ChunkQueue::set_tick(std::optional<Clock::time_point> at) {
  if (at == tick_at_) return;  // each setting is a system call
  set_timer(tick_fd_, at);
  tick_at_ = at;
}

// The first tick strictly after `t`, or the origin if `t` is before it. With a 20 ms period, 30 ms
// after the origin gives 40, and exactly 40 gives 60.
Clock::time_point ChunkQueue::Ticks::after(Clock::time_point t) const {
  if (t < origin) return origin;
  return origin + (t - origin) / period * period + period;
}

void ChunkQueue::push_back(Chunk c) {
  bytes_ += c.Data.size();
  items_.push_back(std::move(c));
  // Waking a reader costs a thread switch: only when it has something to do.
  if (wanted_ != 0 && bytes_ >= wanted_) {
    cv_.notify_all();
    ring_reader();
  } else if (batch_waiting_ && !tick_armed_) {
    // The batching reader sleeps until the tick after the first chunk.
    set_tick(ticks_.after(Clock::now()));
    // Later chunks in the same wait leave the tick alone, so the first one's delay does not grow.
    tick_armed_ = true;
  }
}

// The caller holds the mutex and has checked that a chunk is there. The size is taken from `out`,
// since the stored chunk has been moved from.
void ChunkQueue::pop_front(Chunk& out) {
  out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.Data.size();
  if (senders_waiting_ != 0) cv_.notify_all();
}

bool ChunkQueue::send(const Context& ctx, Chunk c) {
  std::unique_lock lock(mu_);
  if (items_.size() >= capacity_) {
    // Registered only when it must wait; unregistered after the lock is released.
    lock.unlock();
    auto reg = ctx.on_done([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
    ++senders_waiting_;
    cv_.wait(lock, [&] { return items_.size() < capacity_ || ctx.done(); });
    --senders_waiting_;
    // Room wins over an ended context: the chunk is refused only if the queue is still full.
    if (items_.size() >= capacity_) {
      lock.unlock();
      return false;
    }
  }
  push_back(std::move(c));
  return true;
}

bool ChunkQueue::try_send(Chunk c) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  push_back(std::move(c));
  return true;
}

void ChunkQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  ring_reader();
}

ChunkQueue::Status ChunkQueue::recv(const Context& ctx, Chunk& out,
                                    std::optional<Clock::time_point> until) {
  // `interrupt` takes the mutex, so the link is made before locking and undone after unlocking.
  auto reg = ctx.on_done([this] { interrupt(); });
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || closed_ || ctx.done(); };
  wanted_ = 1;
  if (until) {
    cv_.wait_until(lock, *until, ready);
  } else {
    cv_.wait(lock, ready);
  }
  wanted_ = 0;
  // Queued chunks come before the close, so a reader gets everything before it sees Closed.
  if (!items_.empty()) {
    pop_front(out);
    return Status::Chunk;
  }
  if (closed_) return Status::Closed;
  if (ctx.done()) return Status::Done;
  return Status::Timeout;
}

ChunkQueue::Status ChunkQueue::try_recv(Chunk& out) {
  std::lock_guard lock(mu_);
  if (!items_.empty()) {
    pop_front(out);
    return Status::Chunk;
  }
  return closed_ ? Status::Closed : Status::Empty;
}

std::size_t ChunkQueue::drop_oldest(std::size_t keep) {
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  Chunk gone;
  while (bytes_ > keep && !items_.empty()) {
    pop_front(gone);
    dropped += gone.Data.size();
  }
  return dropped;
}

// Only reports that `bytes` are queued; the caller takes the chunks with `try_recv`. The caller
// must also have linked `ctx` to `interrupt`.
ChunkQueue::Status ChunkQueue::wait_linked(const Context& ctx, std::size_t bytes,
                                           std::optional<Clock::time_point> until,
                                           const Ticks& ticks, const Sleep& sleep) {
  std::unique_lock lock(mu_);
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tick_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  }
  if (bytes == 0) bytes = 1;
  for (;;) {
    if (bytes_ >= bytes) return Status::Chunk;
    // Fewer than `bytes` may still be queued at this point; `try_recv` hands them out before it
    // says Closed.
    if (closed_) return Status::Closed;
    if (ctx.done()) return Status::Done;
    auto now = Clock::now();
    if (until && now >= *until) return Status::Timeout;
    ticks_ = ticks;
    wanted_ = bytes;
    batch_waiting_ = true;
    // An old ring is cleared under the mutex, before the sleep. One that comes after the unlock
    // stays in the eventfd and ends the poll at once, so no wake-up is lost.
    if (rung_) {
      clear(wake_fd_);
      rung_ = false;
    }
    std::optional<Clock::time_point> at = until;
    // With chunks already queued the next tick is set here; with an empty queue the timer stays
    // off until `push_back` arms it.
    if (!at && !items_.empty()) at = ticks.after(now);
    set_tick(at);
    tick_armed_ = at.has_value();
    lock.unlock();
    if (sleep) {
      sleep(wake_fd_, tick_fd_);
    } else {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {tick_fd_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
    }
    lock.lock();
    batch_waiting_ = false;
    wanted_ = 0;
    tick_armed_ = false;
    // A wake without a tick goes round again and is judged at the top, so a needless interrupt
    // only leads to another sleep.
    if (take(tick_fd_)) {
      tick_at_.reset();  // a one-shot timer that has rung is disarmed
      // A tick has come; what else holds is told first.
      if (bytes_ >= bytes) return Status::Chunk;
      if (closed_) return Status::Closed;
      if (ctx.done()) return Status::Done;
      return Status::Timeout;
    }
  }
}

void ChunkQueue::interrupt() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
  ring_reader();
}

std::size_t ChunkQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool ChunkQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace quorvin::audio
