#include "audio/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "audio/capture_args.hpp"
#include "support/env.hpp"

namespace quorvin::audio {

const Error& ErrEndOfStream() {
  static const Error e = Error::sentinel("end of stream");
  return e;
}

const Error& ErrUnexpectedEndOfStream() {
  static const Error e = Error::sentinel("unexpected end of stream");
  return e;
}

std::int64_t deviceIndex(const std::string& name, std::int64_t def) {
  std::string v = env::get(name);
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return def;
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
  }
  // from_chars takes a minus sign but not a plus.
  std::string_view text = v[0] == '+' ? std::string_view(v).substr(1) : std::string_view(v);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return n;
}

std::shared_ptr<Capturer> NewCapturer() {
  return std::make_shared<Capturer>(deviceIndex("LOOPBACK_DEVICE_INDEX", platformDefaultDevice()));
}

Capturer::Capturer(std::int64_t loopbackIdx)
    : loopbackIdx(loopbackIdx), out(std::make_shared<ChunkQueue>(kQueueChunks)) {}

ChunkChannel Capturer::Channels() {
  sys_ = std::make_shared<ChunkQueue>(kQueueChunks);
  return sys_;
}

// Forwarding runs on the device's thread right after each hand-over rather than on a thread of
// its own: it never waits, so it cannot slow the capture, and each chunk costs one thread
// switch fewer.
void Capturer::forward() {
  if (!sys_) return;  // nobody reads: `out` fills and the capture waits, as with no forwarder
  Chunk c;
  while (out->try_recv(c) == ChunkQueue::Status::Chunk) {
    // Capture never waits for its reader: a full channel loses the chunk.
    if (c.Source == SourceLoopback) sys_->try_send(std::move(c));
  }
}

bool Capturer::handOver(const Context& ctx, Chunk c) {
  if (!out->send(ctx, std::move(c))) return false;
  forward();
  return true;
}

Error Capturer::Run(const Context& ctx, event::Bus& /*bus*/) {
  Error result;
  std::thread device(
      [this, ctx, &result] { result = runDevice(ctx, SourceLoopback, loopbackIdx); });
  device.join();
  out->close();
  // What is still queued goes on, then the channel's reader learns that the capture has ended.
  forward();
  if (sys_) sys_->close();
  return result;
}

proc::Argv Capturer::ffmpegCmd(Source /*source*/, std::int64_t device) {
  proc::Argv argv{"ffmpeg"};
  for (auto& a : platformFfmpegArgs(device)) argv.push_back(std::move(a));
  return argv;
}

namespace {

// Reads until `buf` is full, the stream ends or a read fails.
std::size_t read_full(int fd, std::uint8_t* buf, std::size_t size, Error& err) {
  std::size_t n = 0;
  while (n < size) {
    ssize_t r = ::read(fd, buf + n, size - n);
    if (r > 0) {
      n += static_cast<std::size_t>(r);
    } else if (r == 0) {
      err = n == 0 ? ErrEndOfStream() : ErrUnexpectedEndOfStream();
      break;
    } else if (errno != EINTR) {
      err = Error(std::string("read: ") + std::strerror(errno));
      break;
    }
  }
  return n;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error Capturer::runDevice(const Context& ctx, Source source, std::int64_t device) {
  proc::Argv argv = ffmpegCmd(source, device);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::wrap("audio: StdoutPipe: ", Error(std::string("pipe: ") + std::strerror(errno)));
  }
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  const std::string start_failed = "audio: ffmpeg start (" + std::to_string(source) + "): ";
  auto program = proc::find_executable(argv[0], env::get("PATH"));
  if (!program) return Error::wrap(start_failed, program.error());
  auto child = proc::Child::start(ctx, *program, argv, env::snapshot(), {.out = write_end.fd});
  if (!child) return Error::wrap(start_failed, child.error());
  // Only the child writes now, so its exit ends our reads.
  ::close(write_end.fd);
  write_end.fd = -1;

  std::uint8_t buf[kChunkBytes];
  Error err;
  while (!err) {
    std::size_t n = read_full(read_end.fd, buf, sizeof buf, err);
    if (n > 0 && !handOver(ctx, Chunk{source, std::vector<std::uint8_t>(buf, buf + n)})) {
      return {};  // the context ended; the child is killed and reaped on the way out
    }
  }
  if (ctx.done()) return {};
  return Error::wrap("audio: read (" + std::to_string(source) + "): ", err);
}

}  // namespace quorvin::audio
