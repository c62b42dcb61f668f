// Raw PCM chunks from the capture and the bounded queue that carries them between tasks. Unlike
// the bus's queues this one can be closed by its writer, which is how the reader learns that the
// capture has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/context.hpp"

namespace quorvin::audio {

// The device a chunk comes from. 0 is kept for a microphone, which is never captured.
using Source = std::uint8_t;
inline constexpr Source SourceLoopback = 1;

struct Chunk {
  audio::Source Source = SourceLoopback;
  // Signed 16-bit little-endian mono PCM at 24 kHz; not aligned to whole samples.
  std::vector<std::uint8_t> Data;
};

class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. False when `ctx` ended before the chunk could be queued.
  bool send(const Context& ctx, Chunk c);
  // Queues `c` when there is room; false (and `c` dropped) when the queue is full.
  bool try_send(Chunk c);
  // No more chunks will come; the reader still gets the queued ones first.
  void close();

  enum class Status { Chunk, Closed, Done, Timeout, Empty };
  // Waits for a chunk (moved into `out`), the end of a closed queue, the end of `ctx`, or
  // `until`. A queued chunk is returned even when the others hold too.
  Status recv(const Context& ctx, Chunk& out,
              std::optional<Clock::time_point> until = std::nullopt);
  // Takes the first chunk without waiting: Chunk, Closed (closed and empty) or Empty.
  Status try_recv(Chunk& out);
  // Drops the oldest chunks while the queue holds more than `keep` bytes; the bytes dropped.
  std::size_t drop_oldest(std::size_t keep);

  // The ticks of a batching reader: origin + k * period.
  struct Ticks {
    Clock::time_point origin;
    Clock::duration period;
    Clock::time_point after(Clock::time_point t) const;  // the first tick after `t`
  };
  // For a reader that gathers chunks into batches and takes them with `try_recv`: waits, without
  // taking anything, until the queued chunks hold at least `bytes` bytes (Chunk), the queue is
  // closed (Closed), `ctx` has ended (Done) or a tick has come (Timeout): `until` when given,
  // else the first tick after the queue holds a chunk. The writer arms that tick itself when
  // it queues the first chunk, so the reader sleeps through the chunks' arrival and wakes once,
  // at the tick; it wakes the reader early only for `bytes`. The reader links the end of its
  // context to `interrupt` once, outside its loop. `sleep`, when given, is how the reader
  // sleeps: it returns once one of the two descriptors it is passed is readable (the same two
  // every time); by default the reader sleeps in poll().
  using Sleep = std::function<void(int, int)>;
  Status wait_linked(const Context& ctx, std::size_t bytes, std::optional<Clock::time_point> until,
                     const Ticks& ticks, const Sleep& sleep = {});
  // Wakes a reader in `wait_linked` so that it looks at its context again.
  void interrupt();

  ~ChunkQueue();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  bool closed() const;

 private:
  // Takes the front chunk; the lock is held.
  void pop_front(Chunk& out);
  // Queues `c` and wakes the reader when what it waits for has come; the lock is held.
  void push_back(Chunk c);
  // Wakes the batching reader; the lock is held.
  void ring_reader();
  // Sets the batching reader's timer (none disarms it); the lock is held.
  void set_tick(std::optional<Clock::time_point> at);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> items_;
  std::size_t bytes_ = 0;  // in `items_`
  bool closed_ = false;
  // The waiting reader's wish: woken once `bytes_` reaches `wanted_`. 0: no reader waits.
  std::size_t wanted_ = 0;
  std::size_t senders_waiting_ = 0;  // for room
  // The batching reader sleeps in poll() on these: `wake_fd_` rings at once, `tick_fd_` (a
  // timer) at a tick. Made at its first wait.
  int wake_fd_ = -1;
  int tick_fd_ = -1;
  bool batch_waiting_ = false;                // a reader is in `wait_linked`
  bool tick_armed_ = false;                   // for this wait
  bool rung_ = false;                         // `wake_fd_` holds a ring nobody took yet
  std::optional<Clock::time_point> tick_at_;  // what `tick_fd_` is set to
  Ticks ticks_{};
};

using ChunkChannel = std::shared_ptr<ChunkQueue>;

}  // namespace quorvin::audio
