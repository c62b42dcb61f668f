// The stand-in's own behaviour that other tests build on: vectors that rank sensibly, the
// realtime record and echo, the chat forms, and the key kept out of the record.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "netclient/client.hpp"
#include "testsupport/standin.hpp"

namespace {

using namespace std::chrono_literals;
using parlavox::testing::scripted;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;
using quorvin::Context;
namespace json = boost::json;
namespace net = quorvin::net;

// A wrong status fails the test but the body is still parsed, so callers can look into error
// answers. A request that got no answer gives a JSON null, on which a later at() throws.
json::value post_json(const Standin& s, const std::string& path, const std::string& body,
                      int want_status = 200) {
  auto res = net::post(
      Context::background(), path,
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + s.api_key()}}, body);
  EXPECT_TRUE(res) << res.error().message();
  if (!res) return nullptr;
  EXPECT_EQ(res->status, want_status) << res->body;
  return json::parse(res->body);
}

std::vector<double> embedding(const Standin& s, const std::string& text) {
  // Goes through the HTTP endpoint rather than calling embed_text, so the script and the reply's
  // JSON form are tested along with the vector.
  auto v = post_json(s, "/v1/embeddings",
                     json::serialize(json::object{{"model", "m"}, {"input", text}}));
  std::vector<double> out;
  for (const auto& x : v.at("data").at(0).at("embedding").as_array())
    out.push_back(x.to_number<double>());
  return out;
}

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A zero vector has no direction; returning 0 avoids dividing by zero and gives the empty-text
  // check a definite value.
  return na == 0 || nb == 0 ? 0 : dot / std::sqrt(na * nb);
}

TEST(StandinEmbeddings, DeterministicUnitVectorsThatRankByWords) {
  Standin standin;
  auto query = embedding(standin, "How would you shard a Postgres database?");
  // Exact equality, not nearness: the same text must give the same numbers on each request.
  EXPECT_EQ(query, embedding(standin, "How would you shard a Postgres database?"));
  ASSERT_EQ(query.size(), 64u);
  EXPECT_NEAR(cosine(query, query), 1.0, 1e-6);
  auto near = embedding(standin, "I sharded the Postgres database of the billing service.");
  auto far = embedding(standin, "Led a team of five designers through a brand refresh.");
  // The near text shares "Postgres" and "database" with the query, the far one only "a". The
  // margin of 0.2 asks for a clear ranking rather than a lucky one.
  EXPECT_GT(cosine(query, near), cosine(query, far) + 0.2);
  auto empty = embedding(standin, "");
  // The vector of an empty text must be all zeros, since a nonzero one would have a cosine of 1
  // with itself.
  EXPECT_EQ(cosine(empty, empty), 0);

  // The entries are used in order: the first request gets 8 dimensions, the second the error with
  // status 500.
  standin.set_script(R"({"embeddings":[{"dimensions":8},{"status":500,"message":"boom"}]})");
  EXPECT_EQ(embedding(standin, "x").size(), 8u);
  auto err = post_json(standin, "/v1/embeddings", R"({"input":"x"})", 500);
  EXPECT_EQ(err.at("error").at("message"), "boom");
  post_json(standin, "/v1/embeddings", R"({"input":"x"})", 500);  // the last entry repeats
}

TEST(StandinChat, OneShotAndRawStreamForms) {
  Standin standin(
      scripted(R"({"chat":[{},{"lines":["data: {\"x\":1}",": comment"],"done":false}]})"));
  // The empty first entry leaves the answer to the default, which must hold both a Python block
  // and a Mermaid diagram. This request uses it up, so the streamed one below gets the raw lines.
  auto v = post_json(standin, "/v1/chat/completions", R"({"model":"gpt-4o","stream":false})");
  std::string content(v.at("choices").at(0).at("message").at("content").as_string());
  EXPECT_NE(content.find("```python\n"), std::string::npos);
  EXPECT_NE(content.find("```mermaid\ngraph TD\n"), std::string::npos);

  std::string streamed;
  auto res = net::post_stream(Context::background(), "/v1/chat/completions",
                              {{"Authorization", "Bearer " + standin.api_key()}},
                              R"({"stream":true})", [&](std::string_view p) {
                                streamed += p;
                                return true;
                              });
  ASSERT_TRUE(res) << res.error().message();
  // The scripted lines arrive as they are, each with one newline, comment line included;
  // "done":false keeps the closing [DONE] out.
  EXPECT_EQ(streamed, "data: {\"x\":1}\n: comment\n");
}

// Latency figures subtract these stamps from the time a frame reaches a page.
TEST(StandinChat, StampsEachStreamedChunkWhenWritten) {
  Standin standin(scripted(R"({"chat":[{"pieces":["a ","b ","c"],"delay_ms":30}]})"));
  auto res = net::post_stream(Context::background(), "/v1/chat/completions",
                              {{"Authorization", "Bearer " + standin.api_key()}},
                              R"({"stream":true})", [](std::string_view) { return true; });
  ASSERT_TRUE(res) << res.error().message();
  auto req = standin.log().at("requests").at(0).as_object();
  const auto& sent = req.at("sent_ms").as_array();
  ASSERT_EQ(sent.size(), 6u);  // role, three pieces, finish, [DONE]
  double prev = req.at("time_ms").to_number<double>();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    double at = sent[i].to_number<double>();
    // The first chunk only has to follow the request. Each later one must come about 30 ms after
    // the one before it, and 29 leaves a millisecond of slack.
    EXPECT_GE(at, prev + (i >= 1 ? 29.0 : 0.0)) << "chunk " << i;
    prev = at;
  }
  standin.reset_log();
  post_json(standin, "/v1/embeddings", R"({"input":"x"})");
  // After the reset the embeddings request is entry 0. It was not streamed, so it must carry no
  // stamps.
  EXPECT_FALSE(standin.log().at("requests").at(0).as_object().contains("sent_ms"));
}

TEST(StandinRecord, KeyNeverRecorded) {
  StandinOptions options;
  options.api_key = "sk-secret-123";
  Standin standin(options);
  // The key travels twice here, in the Authorization header and inside the body, and must be
  // missing from the record of both.
  post_json(standin, "/v1/chat/completions", R"({"note":"sk-secret-123"})");
  auto res = net::post(Context::background(), "/v1/chat/completions",
                       {{"Authorization", "Bearer sk-other"}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  std::string log = json::serialize(standin.log());
  EXPECT_EQ(log.find("sk-secret-123"), std::string::npos) << log;
  // The rejected key must stay out of the log too, even though its request was answered with 401.
  EXPECT_EQ(log.find("sk-other"), std::string::npos) << log;
  // Valid JSON, but an array where the script has to be an object, so it is refused.
  EXPECT_THROW(standin.set_script("[1]"), std::runtime_error);
}

std::string append(const std::string& pcm) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < pcm.size(); i += 3) {
    // Without the cast a byte of 0x80 or more could be sign-extended and spoil the bits of its
    // neighbours.
    unsigned n = static_cast<unsigned char>(pcm[i]) << 16;
    if (i + 1 < pcm.size()) n |= static_cast<unsigned char>(pcm[i + 1]) << 8;
    if (i + 2 < pcm.size()) n |= static_cast<unsigned char>(pcm[i + 2]);
    b64 += k[(n >> 18) & 63];
    b64 += k[(n >> 12) & 63];
    b64 += i + 1 < pcm.size() ? k[(n >> 6) & 63] : '=';
    b64 += i + 2 < pcm.size() ? k[n & 63] : '=';
  }
  return R"({"type":"input_audio_buffer.append","audio":")" + b64 + "\"}";
}

// One second of 24 kHz mono 16-bit audio, a 440 Hz tone or silence, in 960-byte appends.
TEST(StandinRealtime, EchoesWhatTheAudioHeld) {
  // 48000 bytes are 24000 samples of two bytes, so the step fires when the full second has
  // arrived.
  Standin standin(scripted(R"({"realtime":[{"session_events":false,
      "steps":[{"on":"audio","audio_bytes":48000,"echo":true}]}]})"));
  // Each pass opens its own session, though the script has a single realtime entry; the second
  // session gets that entry again.
  for (bool tone : {true, false}) {
    auto ws = net::dial_websocket(Context::background(), "/v1/realtime?model=gpt-realtime",
                                  {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_FALSE((*ws)->write_text("not json"));
    EXPECT_EQ(json::parse((*ws)->read(Context::background()).value()).at("type"), "error");
    std::string pcm;
    for (int i = 0; i < 24000; ++i) {
      auto s = static_cast<std::int16_t>(tone ? 8000 * std::sin(2 * M_PI * 440 * i / 24000.0) : 0);
      // Samples go low byte first, as 16-bit PCM is sent here.
      pcm += static_cast<char>(s & 0xff);
      pcm += static_cast<char>((s >> 8) & 0xff);
    }
    // 48000 / 960 makes 50 appends of 20 ms each.
    for (std::size_t off = 0; off < pcm.size(); off += 960)
      ASSERT_FALSE((*ws)->write_text(append(pcm.substr(off, 960))));
    std::string transcript;
    // Other events may come first, so messages are read until the finished transcription turns up.
    while (transcript.empty()) {
      auto msg = (*ws)->read(Context::background());
      ASSERT_TRUE(msg) << msg.error().message();
      auto o = json::parse(*msg).as_object();
      if (o["type"] == "conversation.item.input_audio_transcription.completed") {
        transcript = std::string(o["transcript"].as_string());
      }
    }
    EXPECT_EQ(transcript, tone ? "heard 1.0 seconds of sound" : "heard 1.0 seconds of silence");
  }
  auto sessions = standin.log()["sessions"].as_array();
  ASSERT_EQ(sessions.size(), 2u);
  auto tone = sessions[0].as_object();
  EXPECT_EQ(tone["audio_bytes"].to_number<int>(), 48000);
  // The one malformed message counts in the record along with the 50 appends.
  EXPECT_EQ(tone["messages"].as_array().size(), 1u + 50u);
  // The root mean square of a sine is its peak divided by the square root of 2, here about 5657.
  EXPECT_NEAR(tone["audio_rms"].to_number<double>(), 8000 / std::sqrt(2.0), 50);
  EXPECT_EQ(sessions[1].as_object()["audio_peak"].to_number<int>(), 0);
}

// Spoken questions: each "sound" step answers once an utterance has been followed by enough
// quiet, and a second one waits for a second utterance.
TEST(StandinRealtime, SoundStepsAnswerEachUtteranceAfterItsSilence) {
  Standin standin(scripted(R"({"realtime":[{"session_events":false,"steps":[
      {"on":"sound","silence_ms":200,"transcript":"first question"},
      {"on":"sound","silence_ms":200,"transcript":"second question"}]}]})"));
  auto ws = net::dial_websocket(Context::background(), "/v1/realtime?model=gpt-realtime",
                                {{"Authorization", "Bearer " + standin.api_key()}}, 45s);
  ASSERT_TRUE(ws) << ws.error().message();
  // 20 ms appends: `tone` of them loud, then `quiet` silent ones.
  auto send = [&](int tone, int quiet) {
    for (int k = 0; k < tone + quiet; ++k) {
      std::string pcm;
      // 480 samples at 24000 per second are 20 ms. The tone starts afresh in each append, which
      // does no harm because only its loudness matters.
      for (int i = 0; i < 480; ++i) {
        auto s =
            static_cast<std::int16_t>(k < tone ? 8000 * std::sin(2 * M_PI * 440 * i / 24000.0) : 0);
        pcm += static_cast<char>(s & 0xff);
        pcm += static_cast<char>((s >> 8) & 0xff);
      }
      ASSERT_FALSE((*ws)->write_text(append(pcm)));
    }
  };
  auto completed = [&] {
    for (;;) {
      auto msg = (*ws)->read(Context::background());
      // A failed read returns its error text, so the comparison in the test fails and shows the
      // cause instead of looping on.
      if (!msg) return msg.error().message();
      auto o = json::parse(*msg).as_object();
      if (o["type"] == "conversation.item.input_audio_transcription.completed") {
        return std::string(o["transcript"].as_string());
      }
    }
  };
  send(0, 20);   // silence alone answers nothing
  // The 100 ms of quiet falls short of silence_ms, and the next loud append starts the count of
  // quiet again.
  send(10, 5);   // 200 ms of sound, 100 ms of quiet: not yet
  // Ten silent appends make the 200 ms that the first step waits for.
  send(10, 10);  // 400 ms of sound in all, 200 ms of quiet
  EXPECT_EQ(completed(), "first question");
  // 400 ms more of quiet, but with no new sound since the first answer. The second step needs the
  // utterance on the next line, 400 ms loud and then 200 ms quiet.
  send(0, 20);
  send(20, 10);
  EXPECT_EQ(completed(), "second question");
  auto fired = standin.log()["sessions"].as_array().at(0).as_object()["fired"].as_array();
  ASSERT_EQ(fired.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto f = fired[i].as_object();
    // The steps must fire in script order, each once: step 0 for the first utterance, step 1 for
    // the second.
    EXPECT_EQ(f["step"].to_number<int>(), static_cast<int>(i));
    // Answered 200 ms (ten appends) after the last loud append arrived.
    EXPECT_GT(f["at_ms"].to_number<double>(), f["sound_end_ms"].to_number<double>());
  }
}

}  // namespace
