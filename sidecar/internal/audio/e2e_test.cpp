// Real processes end to end: a private PulseAudio server with a null sink, speech played into
// it, and the engine's ffmpeg capturing the sink's monitor.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "audio/capture.hpp"
#include "pulse.hpp"
#include "support/env.hpp"

namespace quorvin::audio {
namespace {

constexpr int kLoud = 1000;  // well above silence, well below espeak-ng's peaks
constexpr const char* kQuestion = "Tell me about a time you solved a hard problem at work.";

class AudioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = testsupport::missing_audio_tools();
    if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
    pulse_ = std::make_unique<testsupport::PulseServer>();
    ASSERT_EQ(pulse_->error(), "");
    wav_ = std::filesystem::temp_directory_path() /
           ("quorvin-speech-" + std::to_string(::getpid()) + ".wav");
    speech_ = pulse_->speech(kQuestion, wav_.string());
    ASSERT_GT(testsupport::loud_span_seconds(speech_, kLoud), 1.0);
  }
  void TearDown() override {
    pulse_.reset();
    std::filesystem::remove(wav_);
  }

  std::unique_ptr<testsupport::PulseServer> pulse_;
  std::filesystem::path wav_;
  testsupport::Pcm speech_;
};

TEST_F(AudioEndToEnd, CaptureHearsWhatTheSystemPlays) {
  env::set("LOOPBACK_DEVICE_INDEX", "");  // the default output's monitor
  auto capturer = NewCapturer();
  auto sys = capturer->Channels();
  auto [ctx, cancel] = Context::background().with_cancel();
  event::Bus bus;
  Error err;
  std::thread run([&, ctx = ctx] { err = capturer->Run(ctx, bus); });

  std::string pcm;
  std::vector<std::size_t> sizes;
  std::atomic<bool> stop{false};
  std::thread collect([&] {
    auto [wait_ctx, stop_wait] = Context::background().with_timeout(std::chrono::seconds(30));
    Chunk c;
    while (!stop && sys->recv(wait_ctx, c) == ChunkQueue::Status::Chunk) {
      sizes.push_back(c.Data.size());
      pcm.append(c.Data.begin(), c.Data.end());
    }
    stop_wait();
  });

  // The null sink's monitor streams silence as soon as ffmpeg reads it.
  for (int i = 0; i < 100 && sys->size() == 0 && sizes.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(pulse_->play(wav_.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // ffmpeg's input buffering
  cancel();
  run.join();
  stop = true;
  collect.join();

  EXPECT_FALSE(err) << err.message();
  ASSERT_FALSE(sizes.empty());
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], kChunkBytes) << i;
  // The speech lasts as long in the capture as in the file only when the capture is really
  // 24,000 mono samples a second.
  auto heard = testsupport::pcm_from_bytes(pcm, 24000);
  double want = testsupport::loud_span_seconds(speech_, kLoud);
  double got = testsupport::loud_span_seconds(heard, kLoud);
  EXPECT_NEAR(got, want, want * 0.1) << "captured " << pcm.size() << " bytes";
  EXPECT_GT(testsupport::rms(heard), 300.0);
}

}  // namespace
}  // namespace quorvin::audio
