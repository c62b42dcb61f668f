// The realtime client against the local TLS stand-in of the service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "audio/stream.hpp"
#include "testsupport/standin.hpp"

namespace quorvin::audio {
namespace {

using namespace std::chrono_literals;
using parlavox::testing::ScopedEnv;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;
namespace json = boost::json;

// Serializing a string would wrap it in quotes and escape its content, so strings are returned
// bare and only other values become JSON text.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

StandinOptions scripted(std::string script) {
  StandinOptions o;
  o.script = std::move(script);
  return o;
}

// Fills `bytes` bytes with one repeated 16-bit sample, low byte first: 1000 is 0x03E8, so the data
// runs E8 03 E8 03. An odd count would end in half a sample.
Chunk pcm(std::size_t bytes, std::int16_t sample) {
  Chunk c;
  for (std::size_t i = 0; i < bytes; ++i) {
    c.Data.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? sample & 0xff : (sample >> 8) & 0xff));
  }
  return c;
}

// Gives an empty array while no session is logged, so a wait may start before the client has
// connected.
json::array messages_of(const json::object& log) {
  const auto& sessions = log.at("sessions").as_array();
  return sessions.empty() ? json::array() : sessions[0].as_object().at("messages").as_array();
}

// Waits until the first session has recorded `n` messages; returns them.
json::array wait_messages(Standin& standin, std::size_t n) {
  // The result holds at least `n` messages, possibly more, which is why callers check the exact
  // size themselves.
  return messages_of(
      standin.wait_for_log([n](const json::object& log) { return messages_of(log).size() >= n; }));
}

// Runs a client's session on a thread of its own.
class Running {
 public:
  Running(std::shared_ptr<RealtimeClient> client, event::Bus& bus) {
    auto [ctx, cancel] = Context::background().with_cancel();
    cancel_ = cancel;
    // The client and context are copied into the thread, but the bus is only referenced and must
    // outlive this object. Starting the thread in the body, not the initializer list, ensures err_
    // is constructed before the thread can write to it.
    thread_ = std::thread([client, &bus, ctx = ctx, this] { err_ = client->Run(ctx, bus); });
  }
  // Covers tests that leave early through a failed ASSERT: destroying a thread that is still
  // joinable would terminate the process.
  ~Running() { stop(); }
  Error stop() {
    cancel_();
    return wait();
  }
  Error wait() {
    // The join must come before err_ is read, since the session thread writes it. The joinable
    // check lets a test call stop() and the destructor call it again.
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  Error err_;
};

TEST(RealtimeClient, BatchesAudioAndSendsTheRestWhenCaptureEnds) {
  Standin standin;
  auto audio = std::make_shared<ChunkQueue>(256);
  // All chunks are queued and the queue is closed before Run starts, so the batching does not
  // depend on timing: 4 * 960 = 3840 bytes form the first message and the 1000 bytes after them
  // are left for the flush.
  for (int i = 0; i < 4; ++i) audio->try_send(pcm(960, 1000));
  audio->try_send(pcm(1000, 1000));
  audio->close();
  event::Bus bus;
  testing::internal::CaptureStdout();
  // Runs on the test's own thread with a context that never ends, so it is the closed queue that
  // has to make Run return.
  Error err = NewRealtimeClient(audio, event::SpeakerInterviewer)->Run(Context::background(), bus);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.message();

  auto msgs = wait_messages(standin, 3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(text(msgs[0].at("text")), sessionUpdateJSON("en"));  // before any audio
  EXPECT_EQ(text(msgs[1].at("type")), "input_audio_buffer.append");
  EXPECT_EQ(msgs[1].at("audio_bytes").to_number<int>(), 3840);  // four chunks, sent at once
  EXPECT_EQ(msgs[2].at("audio_bytes").to_number<int>(), 1000);  // flushed at the end
  EXPECT_TRUE(msgs[1].at("base64_ok").as_bool() && msgs[2].at("base64_ok").as_bool());

  auto session = standin.log().at("sessions").as_array().at(0).as_object();
  EXPECT_EQ(text(session.at("target")), "/v1/realtime?model=gpt-realtime");
  EXPECT_TRUE(session.at("authorization_ok").as_bool());
  // Counts the header instead of just finding it, so that one sent twice fails too.
  int authorizations = 0;
  for (const auto& h : session.at("headers").as_array()) {
    authorizations += h.as_array()[0].as_string() == "Authorization";
  }
  EXPECT_EQ(authorizations, 1);
  // Every sample is 1000, so peak and RMS must both be exactly 1000; swapped or lost bytes would
  // change them.
  EXPECT_EQ(session.at("audio_peak").to_number<int>(), 1000);
  EXPECT_DOUBLE_EQ(session.at("audio_rms").to_number<double>(), 1000.0);

  // rfind with position 0 can only match at the very start, so this is a prefix check: these two
  // lines must come before any other output.
  EXPECT_EQ(out.rfind("[realtime] connected (speaker=0)\n[realtime] sending session.update: " +
                          sessionUpdateJSON("en") + "\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find(standin.api_key()), std::string::npos);
}

TEST(RealtimeClient, QuietTicksSendNothingAndContextEndClosesTheSession) {
  Standin standin;
  auto audio = std::make_shared<ChunkQueue>(256);
  event::Bus bus;
  Running run(NewRealtimeClient(audio, event::SpeakerInterviewer), bus);
  wait_messages(standin, 1);
  std::this_thread::sleep_for(200ms);  // ten ticks with nothing to send
  // 960 bytes are well short of the 3840 that went out as one batch above, so a tick has to send
  // them without waiting for more.
  audio->try_send(pcm(960, 500));
  wait_messages(standin, 2);
  // Leaves time for further ticks, so that a repeated or empty append would show up in the count
  // of two below.
  std::this_thread::sleep_for(100ms);
  Error err = run.stop();
  EXPECT_FALSE(err) << err.message();

  auto log = standin.wait_for_log([](const json::object& log) {
    return log.at("sessions").as_array().at(0).as_object().contains("ended");
  });
  auto msgs = messages_of(log);
  ASSERT_EQ(msgs.size(), 2u) << json::serialize(msgs);
  EXPECT_EQ(msgs[1].at("audio_bytes").to_number<int>(), 960);
}

TEST(RealtimeClient, LanguageChangesSendSessionUpdates) {
  Standin standin;
  auto audio = std::make_shared<ChunkQueue>(256);
  auto client = NewRealtimeClient(audio, event::SpeakerInterviewer);
  client->SetTranscriptionLanguage("de");  // not connected: carried by the first update
  event::Bus bus;
  Running run(client, bus);
  wait_messages(standin, 1);
  // The first message has been recorded by now, so this change cannot be folded into the opening
  // update and must produce a second one.
  client->SetTranscriptionLanguage("");
  auto msgs = wait_messages(standin, 2);
  EXPECT_FALSE(run.stop());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(text(msgs[0].at("text")), sessionUpdateJSON("de"));
  EXPECT_EQ(text(msgs[1].at("text")), sessionUpdateJSON(""));
  client->SetTranscriptionLanguage("fr");  // after the session: nothing written, no failure
  EXPECT_EQ(messages_of(standin.log()).size(), 2u);
}

TEST(RealtimeClient, ReaderPublishesPiecesAndUtterancesOfTwoWordsOrMore) {
  // All four steps answer the same session.update. The two faulty messages come first, so the
  // transcripts after them can only arrive if the reader carried on.
  Standin standin(scripted(R"({"realtime":[{"steps":[
      {"on":"session.update","send":{"type":"error","error":{"message":"bad audio"}}},
      {"on":"session.update","send_raw":"not json"},
      {"on":"session.update","transcript":"hello"},
      {"on":"session.update","transcript":"tell me about yourself"}]}]})"));
  auto audio = std::make_shared<ChunkQueue>(256);
  event::Bus bus;
  auto transcripts = bus.Transcripts(64);
  testing::internal::CaptureStdout();
  Running run(NewRealtimeClient(audio, event::SpeakerInterviewer), bus);

  std::vector<event::Transcript> got;
  auto [ctx, cancel] = Context::background().with_timeout(10s);
  // "hello" is too short to give a final event, so the first final one ends the loop. Were it
  // published by mistake, the loop would stop there and the comparison with got.back() would fail.
  while (got.empty() || !got.back().Final) {
    auto t = transcripts->recv(ctx);
    ASSERT_TRUE(t) << "no final transcript";
    got.push_back(*t);
  }
  Error err = run.stop();  // the error event and the bad message did not end the session
  // Read only after stop() has joined the session thread, so that all of its output is in the
  // capture.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.message();

  std::string pieces;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_FALSE(got[i].Final);
    pieces += got[i].Text;
  }
  // The pieces of "hello" are in here as well, because the word minimum applies only to completed
  // texts; hence a search and not an equality.
  EXPECT_NE(pieces.find("tell"), std::string::npos) << pieces;
  EXPECT_EQ(got.back(),
            (event::Transcript{event::SpeakerInterviewer, "tell me about yourself", true}));
  EXPECT_NE(out.find("[realtime] error from API (speaker=0): "), std::string::npos) << out;
  EXPECT_NE(out.find("[realtime] transcription raw (speaker=0): "), std::string::npos);
  EXPECT_EQ(out.find("[realtime] transcript completed (speaker=0): hello\n"), std::string::npos);
  EXPECT_NE(out.find("[realtime] transcript completed (speaker=0): tell me about yourself\n"),
            std::string::npos);
  EXPECT_EQ(out.find("not json"), std::string::npos);
  cancel();
}

TEST(RealtimeClient, FailuresEndTheSessionWithTheirText) {
  struct Case {
    std::string name;
    StandinOptions options;
    std::optional<std::string> key;  // replaces the stand-in's key in OPENAI_API_KEY
    std::string want;
    bool dialled;
  };
  StandinOptions rogue;
  rogue.cert = "rogue";
  const Case cases[] = {
      {"wrong key",
       {},
       "sk-wrong",
       "realtime: dial 401: websocket: bad handshake (invalid_api_key)",
       true},
      {"no key", {}, "", "realtime: OPENAI_API_KEY not set", false},
      {"untrusted certificate", rogue, std::nullopt,
       "realtime: dial: tls: failed to verify certificate: x509: unable to get local issuer "
       "certificate",
       false},
      {"dropped", scripted(R"({"realtime":[{"steps":[{"on":"session.update","drop":true}]}]})"),
       std::nullopt, "realtime: read: websocket: close 1006 (abnormal closure): unexpected EOF",
       true},
      {"closed", scripted(R"({"realtime":[{"steps":[{"on":"session.update","close":true}]}]})"),
       std::nullopt, "realtime: read: websocket: close 1000 (normal)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(c.options);
    std::optional<ScopedEnv> key;
    if (c.key) key.emplace("OPENAI_API_KEY", *c.key);
    auto audio = std::make_shared<ChunkQueue>(256);
    event::Bus bus;
    auto [ctx, cancel] = Context::background().with_timeout(10s);
    testing::internal::CaptureStdout();
    Error err = NewRealtimeClient(audio, event::SpeakerInterviewer)->Run(ctx, bus);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ctx.done()) << "ended by the test's deadline";
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(!standin.log().at("sessions").as_array().empty() ||
                  !standin.log().at("requests").as_array().empty(),
              c.dialled);
    cancel();
  }
}

}  // namespace
}  // namespace quorvin::audio
