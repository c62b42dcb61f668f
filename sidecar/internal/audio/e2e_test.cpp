// Real processes end to end: a private PulseAudio server with a null sink, speech played into
// it, and the engine's ffmpeg capturing the sink's monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "audio/capture.hpp"
#include "audio/stream.hpp"
#include "pulse.hpp"
#include "support/env.hpp"
#include "testsupport/standin.hpp"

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
  std::atomic<int> received{0};
  std::thread collect([&] {
    auto [wait_ctx, stop_wait] = Context::background().with_timeout(std::chrono::seconds(30));
    Chunk c;
    while (!stop && sys->recv(wait_ctx, c) == ChunkQueue::Status::Chunk) {
      sizes.push_back(c.Data.size());
      ++received;
      pcm.append(c.Data.begin(), c.Data.end());
    }
    stop_wait();
  });

  // The null sink's monitor streams silence as soon as ffmpeg reads it.
  for (int i = 0; i < 200 && received == 0; ++i) {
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

// The whole path: speech into the system audio, the engine's ffmpeg capture, the realtime
// client streaming it to the stand-in service, and the service's transcript on the bus.
TEST_F(AudioEndToEnd, SpeechReachesTheServiceAndItsTranscriptTheBus) {
  namespace json = boost::json;
  parlavox::testing::StandinOptions options;
  options.script = R"({"realtime":[{"steps":[{"on":"audio","audio_bytes":192000,"echo":true}]}]})";
  parlavox::testing::Standin standin(options);
  env::set("LOOPBACK_DEVICE_INDEX", "");

  event::Bus bus;
  auto transcripts = bus.Transcripts(64);
  auto capturer = NewCapturer();
  auto client = NewRealtimeClient(capturer->Channels(), event::SpeakerInterviewer);
  auto [ctx, cancel] = Context::background().with_cancel();
  Error capture_err, client_err;
  std::thread capture([&, ctx = ctx] { capture_err = capturer->Run(ctx, bus); });
  std::thread stream([&, ctx = ctx] { client_err = client->Run(ctx, bus); });

  auto appends = [](const json::object& log) {
    std::vector<json::object> out;
    for (const auto& s : log.at("sessions").as_array()) {
      for (const auto& m : s.at("messages").as_array()) {
        if (m.at("type") == "input_audio_buffer.append") out.push_back(m.as_object());
      }
    }
    return out;
  };
  standin.wait_for_log([&](const json::object& log) { return !appends(log).empty(); });
  ASSERT_TRUE(pulse_->play(wav_.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  auto [wait_ctx, stop_wait] = Context::background().with_timeout(std::chrono::seconds(10));
  std::optional<event::Transcript> final;
  while (auto t = transcripts->recv(wait_ctx)) {
    if (t->Final) {
      final = *t;
      break;
    }
  }
  cancel();
  capture.join();
  stream.join();
  stop_wait();
  EXPECT_FALSE(capture_err) << capture_err.message();
  EXPECT_FALSE(client_err) << client_err.message();

  ASSERT_TRUE(final) << "no transcript";
  EXPECT_EQ(final->Text.rfind("heard ", 0), 0u) << final->Text;
  EXPECT_NE(final->Text.find(" seconds of sound"), std::string::npos) << final->Text;

  auto log = standin.log();
  auto session = log.at("sessions").as_array().at(0).as_object();
  auto sent = appends(log);
  ASSERT_GT(sent.size(), 10u);
  for (const auto& m : sent) EXPECT_TRUE(m.at("base64_ok").as_bool());
  double bytes = session.at("audio_bytes").to_number<double>();
  // 24,000 mono 16-bit samples a second arrive in real time: the audio sent covers the time
  // between the first and the last append (plus the first one's own length).
  double first_ms = sent.front().at("at_ms").to_number<double>();
  double last_ms = sent.back().at("at_ms").to_number<double>();
  double first_bytes = sent.front().at("audio_bytes").to_number<double>();
  double span_s = (last_ms - first_ms) / 1000.0 + first_bytes / 48000.0;
  EXPECT_NEAR(bytes / 48000.0, span_s, span_s * 0.1);
  EXPECT_GT(bytes / 48000.0, testsupport::loud_span_seconds(speech_, kLoud));
  EXPECT_GT(session.at("audio_peak").to_number<double>(), 5000.0);
  EXPECT_GT(session.at("audio_rms").to_number<double>(), 300.0);
}

}  // namespace
}  // namespace quorvin::audio
