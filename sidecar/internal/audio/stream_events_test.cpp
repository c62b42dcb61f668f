/*
 * Drives the realtime client's pure pieces with literal inputs and compares complete results, with
 * no network and no audio. Messages go through `handleEvent` into a fresh bus, and both the
 * printed text and the published transcripts are checked. The session update is compared as text,
 * refusal bodies are run against a made-up key, and the model name is read back from clients built
 * under different environment values.
 */
#include <gtest/gtest.h>

#include "audio/stream.hpp"
#include "support/env.hpp"

namespace quorvin::audio {
namespace {

TEST(HandleEvent, PublishesAndPrintsByType) {
  const std::string kDelta = "conversation.item.input_audio_transcription.delta";
  const std::string kDone = "conversation.item.input_audio_transcription.completed";
  struct Case {
    std::string message;
    event::Speaker speaker;
    std::vector<event::Transcript> published;
    // The whole of standard output, so an unexpected extra line fails the case too.
    std::string printed;
  };
  const std::string four = R"({"type":")" + kDone + R"(","transcript":"  what is a heap "})";
  // One word is below the two-word minimum: the raw line is printed before the words are counted,
  // then the handler returns without publishing.
  const std::string one = R"({"type":")" + kDone + R"(","item_id":"i1","transcript":" hello "})";
  const std::string wide =
      R"({"type":")" + kDone + "\",\"transcript\":\"\u00a0two\u2003words\u3000\"}";
  const std::string err = R"({"type":"error","error":{"message":"bad"}})";
  const std::string other = R"({"type":"session.created","session":{}})";
  // Partial text is published untouched, with its leading space or even empty, and prints nothing.
  // A missing "delta" counts as empty, but one of the wrong type drops the message.
  const Case cases[] = {
      {R"({"type":")" + kDelta + R"(","item_id":"i1","delta":" Hel"})",
       0,
       {{0, " Hel", false}},
       ""},
      {R"({"type":")" + kDelta + R"(","delta":""})", 0, {{0, "", false}}, ""},
      {R"({"type":")" + kDelta + R"("})", 1, {{1, "", false}}, ""},
      {four,
       0,
       {{0, "what is a heap", true}},
       "[realtime] transcription raw (speaker=0): " + four +
           "\n[realtime] transcript completed (speaker=0): what is a heap\n"},
      {one, 0, {}, "[realtime] transcription raw (speaker=0): " + one + "\n"},
      {wide,
       1,
       {{1, "two\u2003words", true}},
       "[realtime] transcription raw (speaker=1): " + wide +
           "\n[realtime] transcript completed (speaker=1): two\u2003words\n"},
      {err, 0, {}, "[realtime] error from API (speaker=0): " + err + "\n"},
      {other, 0, {}, "[realtime] event (speaker=0): session.created | " + other + "\n"},
      {"{not json", 0, {}, ""},
      {R"(["a"])", 0, {}, ""},
      {R"({"type":5})", 0, {}, ""},
      {R"({"type":")" + kDelta + R"(","delta":7})", 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    event::Bus bus;
    auto sub = bus.Transcripts(8);
    testing::internal::CaptureStdout();
    handleEvent(c.message, c.speaker, bus);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // `try_recv` does not wait, so this relies on `handleEvent` having published before it
    // returns. Draining the queue shows surplus events as well as missing ones.
    std::vector<event::Transcript> got;
    while (auto t = sub->try_recv()) got.push_back(*t);
    EXPECT_EQ(got, c.published);
  }
}

TEST(SessionUpdate, ExactBytes) {
  EXPECT_EQ(sessionUpdateJSON("en"),
            R"({"type":"session.update","session":{"type":"realtime","audio":{"input":{)"
            R"("transcription":{"model":"whisper-1","language":"en"},)"
            R"("turn_detection":{"type":"server_vad","silence_duration_ms":800,)"
            R"("create_response":false}}}}})");
  // An empty language removes the key altogether rather than sending an empty string.
  EXPECT_EQ(sessionUpdateJSON(""),
            R"({"type":"session.update","session":{"type":"realtime","audio":{"input":{)"
            R"("transcription":{"model":"whisper-1"},)"
            R"("turn_detection":{"type":"server_vad","silence_duration_ms":800,)"
            R"("create_response":false}}}}})");
}

// Only a short name from the body's error code reaches the log and the page, never the key.
TEST(RefusalCode, KeepsAShortNameThatHoldsNothingOfTheKey) {
  const std::string key = "sk-proj-Zq81xT_live";
  // The echoed header fails on its space, before any comparison with the key. The three-character
  // code is compared as a whole, since the run length is the smaller of four and the code's size.
  // The 65-letter code is one over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"message":"Incorrect API key provided: sk-pro*******live.",)"
       R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       "invalid_api_key"},
      {R"({"error":{"code":"insufficient_quota"}})", "insufficient_quota"},
      {R"({"error":{"code":"sk-proj-Zq81xT_live"}})", ""},         // the key echoed
      {R"({"error":{"code":"Bearer sk-proj-Zq81xT_live"}})", ""},  // the header echoed
      {R"({"error":{"code":"bad_Zq81"}})", ""},                    // a piece of it
      {R"({"error":{"code":"sk-"}})", ""},
      {R"({"error":{"code":"a<b>"}})", ""},
      {R"({"error":{"code":")" + std::string(65, 'a') + R"("}})", ""},
      {R"({"error":{"code":null}})", ""},
      {R"({"error":{"code":401}})", ""},
      {R"({"code":"invalid_api_key"})", ""},
      {"Unauthorized", ""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(refusalCode(body, key), want) << body;
}

TEST(RealtimeModel, RetiredAndEmptyNamesBecomeTheCurrentModel) {
  // The retired name is matched exactly: with a leading space it passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "gpt-realtime"},
      {"gpt-4o-realtime-preview-2024-12-17", "gpt-realtime"},
      {" gpt-4o-realtime-preview-2024-12-17", " gpt-4o-realtime-preview-2024-12-17"},
      {"gpt-realtime-mini", "gpt-realtime-mini"},
  };
  for (const auto& [value, want] : cases) {
    // Must come before the construction, because the constructor is where the model is read.
    env::set("OPENAI_REALTIME_MODEL", value);
    // A null channel is enough here: the constructor only stores it, and `model()` never touches
    // it.
    EXPECT_EQ(RealtimeClient(nullptr, event::SpeakerInterviewer).model(), want) << value;
  }
  ::unsetenv("OPENAI_REALTIME_MODEL");
  EXPECT_EQ(RealtimeClient(nullptr, event::SpeakerInterviewer).model(), "gpt-realtime");
}

}  // namespace
}  // namespace quorvin::audio
