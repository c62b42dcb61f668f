// The engine as a new user starts it, with a key and the stand-in service: speech played into
// the system audio becomes a transcript frame at the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "localclient.hpp"
#include "pulse.hpp"
#include "support/env.hpp"
#include "test_process.hpp"
#include "testsupport/standin.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

TEST(AudioRouteE2E, SpeechBecomesATranscriptFrameAtThePage) {
  std::string missing = testsupport::missing_audio_tools();
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
  testsupport::PulseServer pulse;
  ASSERT_EQ(pulse.error(), "");
  char tmpl[] = "/tmp/quorvin-speech-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto wav = (dir / "question.wav").string();
  pulse.speech("How would you reverse a linked list in place?", wav);

  parlavox::testing::StandinOptions options;
  options.script = R"({"realtime":[{"steps":[{"on":"audio","audio_bytes":144000,"echo":true}]}]})";
  parlavox::testing::Standin standin(options);
  int port = testsupport::free_port();
  // The engine has a home of its own; the sound server's cookie lives in the test's.
  testing_support::Quorvin q({"--port", std::to_string(port)},
                             {"OPENAI_API_KEY=" + standin.api_key(), "LOOPBACK_DEVICE_INDEX=",
                              "PULSE_COOKIE=" + env::get("HOME") + "/.config/pulse/cookie"});
  ASSERT_TRUE(q.wait_healthy(port)) << q.err();
  int page = testsupport::ws_connect(port, "/ws", "parlavox://localhost");
  ASSERT_GE(page, 0);
  EXPECT_EQ(testsupport::ws_read_text(page, 5s), R"({"type":"status","text":"● Live"})");
  standin.wait_for_log([](const boost::json::object& log) {
    for (const auto& s : log.at("sessions").as_array()) {
      if (s.at("audio_bytes").to_number<double>() > 0) return true;
    }
    return false;
  });
  ASSERT_TRUE(pulse.play(wav));

  std::optional<std::string> frame;
  while ((frame = testsupport::ws_read_text(page, 15s))) {
    if (frame->find(R"("type":"transcript")") != std::string::npos) break;
  }
  ASSERT_TRUE(frame) << q.err();
  EXPECT_TRUE(frame->starts_with(R"({"type":"transcript","speaker":"interviewer","text":"heard )"))
      << *frame;
  EXPECT_NE(frame->find(" seconds of sound"), std::string::npos) << *frame;
  std::string log = q.log();
  EXPECT_NE(log.find("starting audio capture and realtime clients…"), std::string::npos) << log;
  EXPECT_NE(log.find("transcript [interviewer]: heard "), std::string::npos);
  EXPECT_EQ(log.find(standin.api_key()), std::string::npos);  // the key is never logged
  ::close(page);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvin
