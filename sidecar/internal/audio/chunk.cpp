#include "audio/chunk.hpp"

namespace quorvin::audio {

void ChunkQueue::push_back(Chunk c) {
  bytes_ += c.Data.size();
  items_.push_back(std::move(c));
  // Waking a reader costs a thread switch: only when it has something to do.
  if (wanted_ != 0 && bytes_ >= wanted_) cv_.notify_all();
}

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
}

ChunkQueue::Status ChunkQueue::recv(const Context& ctx, Chunk& out,
                                    std::optional<Clock::time_point> until) {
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

ChunkQueue::Status ChunkQueue::wait_linked(const Context& ctx, std::size_t bytes,
                                           std::optional<Clock::time_point> until) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return bytes_ >= bytes || closed_ || ctx.done(); };
  wanted_ = bytes == 0 ? 1 : bytes;
  if (until) {
    cv_.wait_until(lock, *until, ready);
  } else {
    cv_.wait(lock, ready);
  }
  wanted_ = 0;
  if (bytes_ >= bytes) return Status::Chunk;
  if (closed_) return Status::Closed;
  if (ctx.done()) return Status::Done;
  return Status::Timeout;
}

void ChunkQueue::interrupt() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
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
