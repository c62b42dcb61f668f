/*
 * Checks how a device number is read, which arguments ffmpeg gets, how the chunk queue wakes a
 * batching reader, and a whole capture from child process to channel. The capture tests put a
 * shell script named ffmpeg first on PATH, call `Channels` before `Run`, and read the result back
 * with `drain`. PATH and the device variables belong to the whole process, so the fixture restores
 * PATH after each test, and these tests cannot share a process with others running at the same
 * time.
 */
#include "audio/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/capture_args.hpp"
#include "support/env.hpp"

namespace quorvin::audio {
namespace {

namespace fs = std::filesystem;

// Text that is not entirely one signed 64-bit decimal falls back to 42, the default passed in.
// 9223372036854775807 still fits, while one more overflows and gives 42; "+-1" fails because one
// sign is skipped and the next character is no digit. An empty variable counts the same as an
// unset one.
TEST(DeviceIndex, ParsesDecimalIntegersOnly) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  const Case cases[] = {
      {"3", 3},
      {"+2", 2},
      {"007", 7},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 42},
      {"abc", 42},
      {" 2", 42},
      {"2 ", 42},
      {"", 42},
      {"+", 42},
      {"-", 42},
      {"+-1", 42},
      {"0x10", 42},
      {"1e3", 42},
      {std::nullopt, 42},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env::set("QUORVIN_TEST_DEVICE", *c.value);
    } else {
      ::unsetenv("QUORVIN_TEST_DEVICE");
    }
    EXPECT_EQ(deviceIndex("QUORVIN_TEST_DEVICE", 42), c.want) << c.value.value_or("(unset)");
  }
}

TEST(FfmpegArgs, AvfoundationReadsAnAudioOnlyDevice) {
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-f", "avfoundation", "-i",    ":3",
      "-ar",          "24000",     "-ac",   "1",  "-f",           "s16le", "pipe:1"};
  EXPECT_EQ(avfoundation::ffmpegArgs(3), want);
  // Element 6 is the value after "-i". A negative number goes through unchanged here, whereas the
  // PulseAudio list turns it into the default monitor.
  EXPECT_EQ(avfoundation::ffmpegArgs(-1)[6], ":-1");
  EXPECT_EQ(avfoundation::kDefaultDevice, 0);
}

TEST(FfmpegArgs, PulseReadsASourceIndexOrTheDefaultMonitor) {
  const std::vector<std::string> want = {
      "-hide_banner",    "-loglevel", "error", "-f",  "pulse", "-i", "5",     "-af",
      "asetpts=N/SR/TB", "-ar",       "24000", "-ac", "1",     "-f", "s16le", "pipe:1"};
  EXPECT_EQ(pulse::ffmpegArgs(5), want);
  // Zero is a real source index and must not be taken for "no device"; the switch to the monitor
  // begins below it, at any negative number.
  EXPECT_EQ(pulse::ffmpegArgs(0)[6], "0");
  EXPECT_EQ(pulse::ffmpegArgs(pulse::kDefaultDevice)[6], "@DEFAULT_MONITOR@");
  EXPECT_EQ(pulse::ffmpegArgs(-7)[6], "@DEFAULT_MONITOR@");
}

// Walks `wait_linked` through its four results in turn: Timeout at a tick, Chunk once 3,840 bytes
// (four chunks of 960) are queued, Done and Closed. The steps build on each other, since the queue
// keeps its chunks from one wait to the next.
TEST(ChunkQueue, WakesABatchingReaderOnlyOnceItsBytesHaveGathered) {
  using S = ChunkQueue::Status;
  ChunkQueue q(kQueueChunks);
  auto chunk = [](std::uint8_t tag) {
    return Chunk{SourceLoopback, std::vector<std::uint8_t>(960, tag)};
  };
  const Context bg = Context::background();
  using std::chrono::milliseconds;
  const ChunkQueue::Ticks ticks{Clock::now(), milliseconds(20)};

  // With nothing queued and no tick asked for, the first chunk arms the tick after it.
  std::thread first([&] {
    // A chunk arriving 30 ms after the origin arms the tick at 40 ms: 30 / 20 rounds down to 1,
    // and one more period is added. A late thread only moves this to a later tick, so the check
    // below is a lower bound.
    std::this_thread::sleep_for(milliseconds(30));
    q.try_send(chunk(0));
  });
  EXPECT_EQ(q.wait_linked(bg, 3840, std::nullopt, ticks), S::Timeout);
  first.join();
  EXPECT_GE(Clock::now() - ticks.origin, milliseconds(40));  // never before that tick
  EXPECT_EQ(q.size(), 1u);

  for (std::uint8_t i = 1; i < 3; ++i) q.try_send(chunk(i));
  // 2,880 bytes do not make 3,840: the wait runs out at the given tick.
  EXPECT_EQ(q.wait_linked(bg, 3840, Clock::now() + milliseconds(50), ticks), S::Timeout);

  // The fourth chunk wakes it, long before its tick.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(20));
    q.try_send(chunk(3));
  });
  EXPECT_EQ(q.wait_linked(bg, 3840, Clock::now() + std::chrono::seconds(20), ticks), S::Chunk);
  late.join();
  Chunk c;
  // The waits took nothing off the queue, so all four chunks are still there, in the order they
  // were sent.
  for (std::uint8_t i = 0; i < 4; ++i) {
    ASSERT_EQ(q.try_recv(c), S::Chunk);
    EXPECT_EQ(c.Data.front(), i);
  }
  EXPECT_EQ(q.try_recv(c), S::Empty);

  // The end of the context (linked once) and the close end the wait too.
  auto [ctx, cancel] = bg.with_cancel();
  // `wait_linked` does not register with the context itself, unlike `recv`; without this link the
  // cancel would leave the reader asleep.
  auto link = ctx.on_done([&] { q.interrupt(); });
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  EXPECT_EQ(q.wait_linked(ctx, 1, std::nullopt, ticks), S::Done);
  stop.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    q.close();
  });
  // Waits on the background context, because the cancelled one would give Done before the close
  // came.
  EXPECT_EQ(q.wait_linked(bg, 1, std::nullopt, ticks), S::Closed);
  closer.join();
  EXPECT_EQ(q.try_recv(c), S::Closed);
}

// Runs captures against a stand-in "ffmpeg" script first on PATH.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvin-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_path_ = env::get("PATH");
    // The old PATH stays behind the new directory so that the script still finds tools such as cat
    // and head.
    env::set("PATH", dir_.string() + ":" + old_path_);
  }
  void TearDown() override {
    env::set("PATH", old_path_);
    fs::remove_all(dir_);
  }

  void write_ffmpeg(const std::string& body) {
    fs::path p = dir_ / "ffmpeg";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // A data file of `n` bytes in a pattern that shows order and copying faults.
  fs::path write_data(std::size_t n) {
    fs::path p = dir_ / "data";
    std::ofstream f(p, std::ios::binary);
    for (std::size_t i = 0; i < n; ++i) f.put(static_cast<char>((i * 7 + i / 256) & 0xff));
    return p;
  }

  // The bytes `write_data` puts at file offsets `from` to `from + n`; both formulas must stay the
  // same. The i / 256 term keeps neighbouring 256-byte blocks apart: offset 0 holds 0 and offset
  // 256 holds 1, where i * 7 alone would give 0 for both.
  static std::vector<std::uint8_t> pattern(std::size_t from, std::size_t n) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = from; i < from + n; ++i) v.push_back((i * 7 + i / 256) & 0xff);
    return v;
  }

  // Every chunk of a channel up to its end.
  static std::vector<Chunk> drain(const ChunkChannel& ch) {
    // The deadline turns a channel that was never closed into a failed expectation instead of a
    // hang.
    auto [ctx, cancel] = Context::background().with_timeout(std::chrono::seconds(10));
    std::vector<Chunk> got;
    Chunk c;
    while (ch->recv(ctx, c) == ChunkQueue::Status::Chunk) got.push_back(std::move(c));
    EXPECT_TRUE(ch->closed()) << "channel not closed";
    cancel();
    return got;
  }

  fs::path dir_;
  std::string old_path_;
  event::Bus bus_;
};

// 2,000 bytes give 960 + 960 + 80: the short tail is still delivered, and the stream counts as cut
// off. 1,920 bytes end exactly on a chunk, so the next read finds nothing and reports the ordinary
// end.
TEST_F(CaptureTest, CutsTheStreamIntoChunks) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> chunks;
    const Error& end;
  };
  const Case cases[] = {
      {2000, {960, 960, 80}, ErrUnexpectedEndOfStream()},
      {1920, {960, 960}, ErrEndOfStream()},
      {0, {}, ErrEndOfStream()},
  };
  // `NewCapturer` reads the variable when called, so it is set first; the 4 comes back in the
  // arguments checked at the end.
  env::set("LOOPBACK_DEVICE_INDEX", "4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    fs::path data = write_data(c.bytes);
    // The script saves its arguments one to a line, then becomes cat, whose output is the audio
    // stream.
    write_ffmpeg("printf '%s\\n' \"$@\" > '" + (dir_ / "args").string() + "'\nexec cat '" +
                 data.string() + "'");
    auto capturer = NewCapturer();
    auto sys = capturer->Channels();
    // Nobody reads during the run; at most three chunks come, which the channel holds until
    // `drain`.
    Error err = capturer->Run(Context::background(), bus_);

    EXPECT_EQ(err.message(), "audio: read (1): " + c.end.message());
    EXPECT_TRUE(err.is(c.end));
    auto got = drain(sys);
    ASSERT_EQ(got.size(), c.chunks.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Source, SourceLoopback);
      EXPECT_EQ(got[i].Data, pattern(offset, c.chunks[i])) << "chunk " << i;
      offset += c.chunks[i];
    }

    std::ifstream args_file(dir_ / "args");
    std::vector<std::string> args;
    for (std::string line; std::getline(args_file, line);) args.push_back(line);
    EXPECT_EQ(args, platformFfmpegArgs(4));
  }
  ::unsetenv("LOOPBACK_DEVICE_INDEX");
}

TEST_F(CaptureTest, FullChannelDropsLaterChunksWhileCaptureRunsOn) {
  // 300 chunks against a channel of 256: the last 44 are dropped.
  fs::path data = write_data(300 * kChunkBytes);
  write_ffmpeg("exec cat '" + data.string() + "'");
  Capturer capturer(0);
  auto sys = capturer.Channels();
  // Were the forwarding to wait for room, the capture would stall here and the deadline end it.
  auto [ctx, cancel] = Context::background().with_timeout(std::chrono::seconds(10));
  Error err = capturer.Run(ctx, bus_);
  EXPECT_TRUE(err.is(ErrEndOfStream())) << err.message();
  for (int i = 0; i < 500 && !sys->closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto got = drain(sys);
  ASSERT_EQ(got.size(), kQueueChunks);
  EXPECT_EQ(got.front().Data, pattern(0, kChunkBytes));
  // The last chunk kept is number 255, starting at byte 244,800, so a full channel loses the
  // newest chunks and not the oldest.
  EXPECT_EQ(got.back().Data, pattern((kQueueChunks - 1) * kChunkBytes, kChunkBytes));
  cancel();
}

TEST_F(CaptureTest, NoFfmpegOnPathFailsAtStart) {
  env::set("PATH", dir_.string());  // holds no ffmpeg
  Capturer capturer(0);
  auto sys = capturer.Channels();
  Error err = capturer.Run(Context::background(), bus_);
  EXPECT_EQ(err.message().rfind("audio: ffmpeg start (1): ", 0), 0u) << err.message();
  // `Run` closes the channel even when ffmpeg could not start, so a reader is not left waiting.
  EXPECT_TRUE(drain(sys).empty());
}

TEST_F(CaptureTest, ContextEndKillsAndReapsFfmpeg) {
  fs::path pidfile = dir_ / "pid";
  // The final exec keeps the shell's process id, so the saved id is that of the process to be
  // killed. The sleep writes nothing, which leaves the capture blocked in a read that ends early
  // only if the child dies.
  write_ffmpeg("echo $$ > '" + pidfile.string() + "'\nhead -c 960 /dev/zero\nexec sleep 30");
  Capturer capturer(0);
  auto sys = capturer.Channels();
  auto [ctx, cancel] = Context::background().with_cancel();
  Error err;
  std::thread run([&] { err = capturer.Run(ctx, bus_); });

  auto [wait_ctx, stop_wait] = Context::background().with_timeout(std::chrono::seconds(10));
  Chunk first;
  // The script saves its id before it writes audio, so once this chunk is here the file can be
  // read.
  ASSERT_EQ(sys->recv(wait_ctx, first), ChunkQueue::Status::Chunk);
  EXPECT_EQ(first.Data.size(), kChunkBytes);
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);

  cancel();
  run.join();
  // `err` is written by the other thread and may be read only after the join. A cancelled capture
  // counts as a normal end.
  EXPECT_FALSE(err) << err.message();
  // Reaped, not merely killed: a zombie would still answer signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(drain(sys).empty());
  stop_wait();
}

}  // namespace
}  // namespace quorvin::audio
