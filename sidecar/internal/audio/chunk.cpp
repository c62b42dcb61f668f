#include "audio/chunk.hpp"

namespace quorvin::audio {

bool ChunkQueue::send(const Context& ctx, Chunk c) {
  // Registered before the lock is taken, so that it is unregistered after the lock is released.
  auto reg = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return items_.size() < capacity_ || ctx.done(); });
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(c));
  cv_.notify_all();
  return true;
}

bool ChunkQueue::try_send(Chunk c) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(c));
  cv_.notify_all();
  return true;
}

void ChunkQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

ChunkQueue::Status ChunkQueue::recv(const Context& ctx, Chunk& out,
                                    std::optional<Clock::time_point> until) {
  auto reg = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || closed_ || ctx.done(); };
  if (until) {
    cv_.wait_until(lock, *until, ready);
  } else {
    cv_.wait(lock, ready);
  }
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();  // a sender may be waiting for room
    return Status::Chunk;
  }
  if (closed_) return Status::Closed;
  if (ctx.done()) return Status::Done;
  return Status::Timeout;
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
