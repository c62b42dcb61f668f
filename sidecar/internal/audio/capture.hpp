// System-audio capture: an ffmpeg child writes 24 kHz mono 16-bit PCM to a pipe, which is cut
// into 20 ms chunks and queued for the transcription client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/chunk.hpp"
#include "event/bus.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace quorvin::audio {

inline constexpr std::size_t kChunkBytes = 960;  // 480 samples, 20 ms
inline constexpr std::size_t kQueueChunks = 256;

// The end of ffmpeg's output: after a whole chunk, or in the middle of one.
const Error& ErrEndOfStream();
const Error& ErrUnexpectedEndOfStream();

// The value of the variable `name` when it is a decimal integer (optional sign, digits only,
// within 64 bits), else `def`.
std::int64_t deviceIndex(const std::string& name, std::int64_t def);

class Capturer {
 public:
  explicit Capturer(std::int64_t loopbackIdx);

  // The system-audio channel (256 chunks). Every chunk the capture queues is forwarded to it
  // at once, on the capture's own thread, and dropped rather than waited for when the channel
  // is full; the channel is closed when the capture has ended. Called once, before `Run`.
  ChunkChannel Channels();

  // Runs one capture of the loopback device until its output ends or `ctx` ends (no error
  // then), and closes the capture queue. The bus is not used.
  Error Run(const Context& ctx, event::Bus& bus);

  // The command for one capture; ffmpeg is looked up on PATH when it starts.
  static proc::Argv ffmpegCmd(Source source, std::int64_t device);

 private:
  Error runDevice(const Context& ctx, Source source, std::int64_t device);
  // Queues a chunk on `out` (waiting while it is full) and forwards what `out` holds; false
  // when `ctx` ended first.
  bool handOver(const Context& ctx, Chunk c);
  // Passes every chunk queued on `out` on to the system-audio channel.
  void forward();

  const std::int64_t loopbackIdx;
  const ChunkChannel out;
  ChunkChannel sys_;  // set by `Channels`, before `Run` starts
};

// A capturer for the device LOOPBACK_DEVICE_INDEX names (read now), or the platform's default.
std::shared_ptr<Capturer> NewCapturer();

}  // namespace quorvin::audio
