#include "feature_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/stream.hpp"
#include "localclient.hpp"
#include "ocr/image.hpp"
#include "ocr/screenshot.hpp"
#include "support/env.hpp"
#include "test_engine.hpp"
#include "testsupport/standin.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::InProcessEngine;
using testsupport::request;

// Covers case, blanks at both ends and the two spellings of Indonesian. The last three names have
// no entry, and "en" shows that a code is not taken for a name.
TEST(ResponseLanguageToISO, TrimsLowerCasesAndLooksUp) {
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"English", "en"},
      {"spanish", "es"},
      {"FRENCH", "fr"},
      {"German", "de"},
      {"Hindi", "hi"},
      {"Arabic", "ar"},
      {"Russian", "ru"},
      {"Portuguese", "pt"},
      {"Vietnamese ", "vi"},
      {"Indonesian", "id"},
      {"\tIndonesia\n", "id"},
      {"Klingon", ""},
      {"", ""},
      {"en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(responseLanguageToISO(c.name), c.code) << c.name;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream is closed at the end of the statement, so the file is complete before a
// script or a request reads it.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// A stand-in for the chat service: records each one-shot request and answers `answer`.
struct Chat {
  // Requests are handled on other threads than the test's, so the records are written under this
  // lock.
  std::mutex mu;
  std::vector<std::string> systems, users;
  std::optional<Clock::time_point> deadline;
  Result<std::string> answer = std::string("Use two pointers.");

  // The streamed half succeeds without publishing, so a suggestion seen on the bus comes from the
  // route itself. The client keeps a pointer to this object, which must outlive it.
  context::ChatClient client() {
    return {
        [](const Context&, const std::string&, const std::string&, event::Bus&) { return Error(); },
        [this](const Context& ctx, const std::string& s,
               const std::string& u) -> Result<std::string> {
          std::lock_guard lock(mu);
          systems.push_back(s);
          users.push_back(u);
          // Kept so that a test can check the time limit the route set without waiting for it to
          // run out.
          deadline = ctx.deadline();
          return answer;
        }};
  }
};

// An embeddings stand-in: every chunk gets the same small vector; a chunk holding "FAIL" fails.
struct Embedder {
  std::mutex mu;
  std::vector<std::string> chunks;
  std::optional<Clock::time_point> deadline;
  // The chunk is recorded before the failure check, so failed chunks are in the list too. The
  // returned function points to this object, which must outlive the store using it.
  rag::EmbedFn fn() {
    return [this](const Context& ctx, const std::string& t) -> Result<std::vector<float>> {
      std::lock_guard lock(mu);
      chunks.push_back(t);
      deadline = ctx.deadline();
      if (t.find("FAIL") != std::string::npos) return Error("embed: 500 stand-in failure");
      return std::vector<float>{1, 0.5f};
    };
  }
};

// The feature routes on an in-process engine, with stand-in screenshot and OCR programs on a
// private PATH.
class FeatureRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/routes-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "tmp");
    // Saved before the two lines below overwrite them, since the environment belongs to the whole
    // process and later tests need the old values.
    for (const char* k : {"PATH", "TMPDIR"}) saved_.emplace_back(k, env::get(k));
    env::set("PATH", (root_ / "bin").string());
    env::set("TMPDIR", (root_ / "tmp").string());
    // A small opaque screenshot is all the stand-in OCR needs.
    ocr::Image shot;
    shot.x1 = shot.y1 = 2;
    // 2 × 2 pixels of 4 bytes each make 16 bytes; 0xff in all of them gives opaque white.
    shot.pix.assign(16, 0xff);
    spit(root_ / "screen.png", ocr::encode_png(shot).value());
    // The default tools: one copies the prepared picture to the path it is given, the other prints
    // a fixed text. Tests replace either one by writing it again.
    screenshot("cp \"$D/screen.png\" \"$f\"");
    ocr_text("Reverse <list> in place\n");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) env::set(k, v);
    fs::remove_all(root_);
  }

  // Builds the engine; `with_store` gives it a résumé store.
  void start(bool with_store) {
    // The store comes before the manager and the routes because both take it. Without it they get
    // null, the case of a store that could not be opened.
    if (with_store) {
      store_ = std::make_shared<rag::Store>((root_ / "knowledge.json").string(), "stand-in",
                                            embedder_.fn());
    }
    engine_ = std::make_unique<InProcessEngine>();
    manager_ = context::NewManager(store_, chat_.client());
    registerFeatureRoutes(engine_->table,
                          FeatureObjects{engine_->engine.bus, ocr::NewCapturer(), manager_, store_,
                                         [this](const std::string& code) {
                                           // Stands in for the realtime slot: each code is noted
                                           // as offered, but it is taken only while
                                           // `audio_running_` is set, as with a slot that is still
                                           // empty.
                                           std::lock_guard lock(codes_mu_);
                                           offered_.push_back(code);
                                           if (!audio_running_) return false;
                                           codes_.push_back(code);
                                           return true;
                                         }});
    // Subscribed before the first request, so no event is missed. The routes publish before they
    // reply, which is why the tests can use `try_recv` right after a reply.
    visuals_ = engine_->engine.bus->Visuals(16);
    suggestions_ = engine_->engine.bus->Suggestions(16);
  }
  int port() const { return engine_->port; }

  void tool(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / name;
    spit(p, "#!/bin/sh\nPATH=/usr/bin:/bin\nD='" + root_.string() + "'\n" + body + "\n");
    // A newly written file has no execute permission, and without it the program could not be
    // started.
    fs::permissions(p, fs::perms::owner_all);
  }
  void screenshot(const std::string& body) {
    // The empty loop leaves the last argument in `f`, and a leading "png:" is cut off, so
    // "png:/tmp/a.png" becomes "/tmp/a.png", the file the script must write.
    tool(ocr::screenshot_command("F")[0], "for f; do :; done\nf=${f#png:}\n" + body);
  }
  void ocr_text(const std::string& text) {
    spit(root_ / "ocr.txt", text);
    // Reads its whole input before it answers, so the program feeding it the picture does not hit
    // a closed pipe. The text lies in a file, which spares quoting it in the script.
    tool("tesseract", "cat >/dev/null; cat \"$D/ocr.txt\"");
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  // These two stand before the store, the manager and the engine, which hold callbacks into them.
  // Members are destroyed in reverse order, so the callbacks go first.
  Chat chat_;
  Embedder embedder_;
  std::shared_ptr<rag::Store> store_;
  std::shared_ptr<context::Manager> manager_;
  std::unique_ptr<InProcessEngine> engine_;
  event::Subscription<event::VisualContext> visuals_;
  event::Subscription<event::Suggestion> suggestions_;
  std::atomic<bool> audio_running_{false};
  std::mutex codes_mu_;
  std::vector<std::string> offered_;  // every code the routes handed to the slot
  std::vector<std::string> codes_;    // those a running audio pair took
};

// The cases run in order on one engine. The two `/ingest` cases differ in the body alone and show
// that the missing store is reported before an empty body is.
TEST_F(FeatureRoutesTest, MethodsStatusesAndTextsWithoutAStore) {
  start(false);
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body, content_type;
  } cases[] = {
      {"GET", "/capture", "", 405, "method not allowed\n", plain},
      {"PUT", "/language?lang=Go", "", 405, "method not allowed\n", plain},
      {"post", "/reset", "", 405, "method not allowed\n", plain},  // methods are exact
      {"GET", "/response-language?lang=French", "", 405, "method not allowed\n", plain},
      {"GET", "/ingest", "", 405, "method not allowed\n", plain},
      {"POST", "/rag/status", "", 405, "method not allowed\n", plain},
      {"POST", "/language", "", 400, "missing lang param\n", plain},
      {"POST", "/language?lang=%20%20", "", 400, "missing lang param\n", plain},
      {"POST", "/language?lang=+", "", 400, "missing lang param\n", plain},
      {"POST", "/response-language?other=French", "", 400, "missing lang param\n", plain},
      {"POST", "/language?lang=%20Kotlin%20", "", 204, "", ""},
      {"POST", "/response-language?lang=Vietnamese%20", "", 204, "", ""},
      {"POST", "/reset", "", 204, "", ""},
      {"POST", "/ingest", "my résumé", 503, "RAG store unavailable (pgvector not configured)\n",
       plain},
      {"POST", "/ingest", "", 503, "RAG store unavailable (pgvector not configured)\n", plain},
      {"GET", "/rag/status", "", 200, "{\"resume\":0,\"total\":0}", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(port(), c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    if (c.status >= 400) {
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    // Behind the origin gate like every route.
    auto foreign =
        request(port(), c.method, c.target, {{"Origin", "https://evil.example"}}, c.body);
    // Even the cases with a wrong method get 403 here, so the gate comes before the method check.
    // The handler does not run either: a second run would add another "vi" to `offered_`.
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "Forbidden\n");
  }
  // The audio pair has not started: the slot declined the one code it was handed (the answer
  // language's), and the route answered 204 all the same.
  EXPECT_EQ(offered_, std::vector<std::string>{"vi"});
}

// Sets both languages, captures, and looks for them in the prompt, then repeats the capture with
// an empty and a failed answer.
TEST_F(FeatureRoutesTest, CaptureAnswersWithTheTextAndTheOneShotSuggestion) {
  start(false);
  ASSERT_EQ(request(port(), "POST", "/language?lang=%20Kotlin%20").status, 204);
  audio_running_ = true;
  ASSERT_EQ(request(port(), "POST", "/response-language?lang=Vietnamese%20").status, 204);
  ASSERT_EQ(request(port(), "POST", "/response-language?lang=Klingon").status, 204);
  // "Klingon" has no code, yet the slot is still called, with an empty one.
  EXPECT_EQ(codes_, (std::vector<std::string>{"vi", ""}));
  // The Klingon request also replaced the answer language, so it is set back before the prompt is
  // checked.
  ASSERT_EQ(request(port(), "POST", "/response-language?lang=Vietnamese").status, 204);

  auto before = Clock::now();
  auto r = request(port(), "POST", "/capture");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      "{\"ocr\":\"Reverse \\u003clist\\u003e in place\",\"suggestion\":\"Use two pointers.\"}\n");
  EXPECT_EQ(visuals_->try_recv(), (event::VisualContext{"Reverse <list> in place", true}));
  EXPECT_EQ(suggestions_->try_recv(), (event::Suggestion{"Use two pointers.", false}));
  {
    std::lock_guard lock(chat_.mu);
    ASSERT_EQ(chat_.users.size(), 1u);
    EXPECT_NE(chat_.users[0].find("Reverse <list> in place"), std::string::npos);
    EXPECT_NE(chat_.systems[0].find("Preferred programming language: Kotlin\n"), std::string::npos);
    EXPECT_NE(chat_.systems[0].find("Respond entirely in: Vietnamese\n"), std::string::npos);
    ASSERT_TRUE(chat_.deadline);  // 30 seconds from the request
    // The limit is set after `before` was taken, so it lies at least 30 seconds past it; 29 leaves
    // a margin. The upper bound holds because the request was over before `now` is read.
    EXPECT_GT(*chat_.deadline, before + 29s);
    EXPECT_LE(*chat_.deadline, Clock::now() + 30s);
  }

  // An empty answer: 200 with an empty suggestion, and nothing published as one.
  chat_.answer = std::string();
  r = request(port(), "POST", "/capture");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ocr\":\"Reverse \\u003clist\\u003e in place\",\"suggestion\":\"\"}\n");
  // The screen text is still published, and taking it here empties the queue.
  EXPECT_TRUE(visuals_->try_recv());
  EXPECT_EQ(suggestions_->try_recv(), std::nullopt);

  chat_.answer = Error("chat: 401 Unauthorized");
  r = request(port(), "POST", "/capture");
  // The capture itself worked, so the failure of the chat service is told apart from a failed
  // capture, which gives 500.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "suggestion failed: chat: 401 Unauthorized\n");
  EXPECT_EQ(suggestions_->try_recv(), std::nullopt);
}

TEST_F(FeatureRoutesTest, CaptureFailuresAndABlankScreen) {
  start(false);
  // Tesseract ends a page with a form feed, so a blank screen yields blanks and not an empty
  // string.
  ocr_text(" \n\f\n");
  auto r = request(port(), "POST", "/capture");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "no text detected on screen\n");
  EXPECT_EQ(visuals_->try_recv(), std::nullopt);
  EXPECT_EQ(suggestions_->try_recv(), std::nullopt);

  tool("tesseract", "cat >/dev/null; echo 'Error opening data file' >&2; exit 1");
  r = request(port(), "POST", "/capture");
  EXPECT_EQ(r.status, 500);
  // Two newlines: one ends the tool's own error line, which is passed on unchanged, and the other
  // ends the error reply.
  EXPECT_EQ(r.body, "capture failed: tesseract: Error opening data file\n\n");
  std::lock_guard lock(chat_.mu);
  EXPECT_TRUE(chat_.users.empty());  // no text, no question
  // Neither the blank nor the failed capture left its screenshot behind.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(FeatureRoutesTest, TwoCapturesAtOnceGetOneBusy) {
  start(false);
  // The script notes its start in one file and then waits for another, which holds the first
  // capture open for as long as the test needs.
  screenshot(
      "echo x >> \"$D/starts\"; while [ ! -e \"$D/go\" ]; do sleep 0.02; done; "
      "cp \"$D/screen.png\" \"$f\"");
  testsupport::HttpReply first;
  std::thread t([&] { first = request(port(), "POST", "/capture"); });
  while (!fs::exists(root_ / "starts")) std::this_thread::sleep_for(5ms);
  // Sent once `starts` exists, so the first capture is known to be inside the screenshot tool.
  auto second = request(port(), "POST", "/capture");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "capture busy\n");
  // Lets the waiting script finish. It must come before the join, which would otherwise wait for a
  // reply that cannot arrive.
  spit(root_ / "go", "");
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // A single "x" shows that the refused request did not start the screenshot tool at all.
  EXPECT_EQ(slurp(root_ / "starts"), "x\n");
}

TEST_F(FeatureRoutesTest, IngestStoresTheFirstMebibyteAndStatusCountsChunks) {
  start(true);
  auto r = request(port(), "POST", "/ingest");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "request body required\n");

  // 2 MB whose byte 1,048,576 falls inside the word "SPLITXYZ": only "SPLITX" may arrive.
  std::string body;
  while (body.size() < 1048576 - 7) body += "w ";
  // At 1,048,576 − 6 = 1,048,570 bytes there is room for six more below the limit: "SPLITX" fills
  // it and the "Y" is the first byte dropped.
  body.resize(1048576 - 6, ' ');
  body += "SPLITXYZ BEYOND";
  while (body.size() < (2u << 20)) body += " z";
  auto before = Clock::now();
  r = request(port(), "POST", "/ingest?source=notes", {}, body);
  EXPECT_EQ(r.status, 204) << r.body;
  {
    std::lock_guard lock(embedder_.mu);
    ASSERT_FALSE(embedder_.chunks.empty());
    std::string last = embedder_.chunks.back();
    // The last chunk ends exactly at the cut, so nothing before the limit was lost and nothing
    // after it came through.
    EXPECT_TRUE(last.ends_with(" SPLITX")) << last.substr(last.size() - 20);
    for (const auto& c : embedder_.chunks) ASSERT_EQ(c.find("BEYOND"), std::string::npos);
    ASSERT_TRUE(embedder_.deadline);  // a context of its own, of 300 seconds
    EXPECT_GT(*embedder_.deadline, before + 299s);
    EXPECT_LE(*embedder_.deadline, Clock::now() + 300s);
  }
  // How many chunks the long text makes is up to the store, so the number is read here and used
  // for the expected total below.
  int notes = store_->ChunkCount("notes");
  EXPECT_GT(notes, 0);

  // No source is named, so the text is stored as "resume". It is short enough for one chunk, which
  // makes the total `notes + 1`.
  r = request(port(), "POST", "/ingest", {}, "Ten years of distributed systems at scale.");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(store_->ChunkCount("resume"), 1);
  r = request(port(), "GET", "/rag/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"resume\":1,\"total\":" + std::to_string(notes + 1) + "}");

  // The only chunk fails to embed, so there is nothing new to store and the ingest as a whole
  // fails.
  r = request(port(), "POST", "/ingest", {}, "FAIL");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "ingest failed: rag: all 1 chunk(s) failed to embed\n");
  EXPECT_EQ(store_->ChunkCount("resume"), 1);  // the stored résumé stays
}

// The engine's slot with a real realtime client in session with the OpenAI stand-in.
TEST(ResponseLanguageRoute, ReachesTheRealtimeClientOnceTheAudioPairRuns) {
  parlavox::testing::Standin standin;
  InProcessEngine e;
  Chat chat;
  registerFeatureRoutes(
      e.table,
      FeatureObjects{e.engine.bus, ocr::NewCapturer(), context::NewManager(nullptr, chat.client()),
                     nullptr, transcriptionLanguageOf(e.engine.realtime)});
  // Before the pair starts only the answer language changes.
  ASSERT_EQ(request(e.port, "POST", "/response-language?lang=German").status, 204);

  auto client =
      audio::NewRealtimeClient(std::make_shared<audio::ChunkQueue>(16), event::SpeakerInterviewer);
  // Set after the routes were registered: the same function that found an empty slot above now
  // finds this client.
  e.engine.realtime.set(client);
  auto [ctx, cancel] = Context::background().with_cancel();
  event::Bus bus;
  // The thread uses `bus` and `client` by reference, so it must be joined before they go out of
  // scope; the context is copied in.
  std::thread session([&, ctx = ctx] { client->Run(ctx, bus); });
  // Waits until the first session holds at least `n` messages and returns all it has by then, so a
  // surplus message shows up in the size check. The session list may still be empty when the log
  // is first read.
  auto messages = [&](std::size_t n) {
    auto log = standin.wait_for_log([n](const boost::json::object& l) {
      const auto& s = l.at("sessions").as_array();
      return !s.empty() && s[0].as_object().at("messages").as_array().size() >= n;
    });
    std::vector<std::string> texts;
    for (const auto& m : log.at("sessions").as_array()[0].as_object().at("messages").as_array()) {
      texts.emplace_back(m.as_object().at("text").as_string());
    }
    return texts;
  };
  // Waiting for the opening message fixes the order: without it a language request could arrive
  // before the session has sent its default.
  messages(1);  // connected, with the client's own default
  ASSERT_EQ(request(e.port, "POST", "/response-language?lang=Vietnamese%20").status, 204);
  ASSERT_EQ(request(e.port, "POST", "/response-language?lang=Klingon").status, 204);
  // Three messages: the default and one for each of the two requests since.
  auto texts = messages(3);
  cancel();
  session.join();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], audio::sessionUpdateJSON("en"));
  EXPECT_EQ(texts[1], audio::sessionUpdateJSON("vi"));
  // The unknown language reaches the session as an update with an empty code; it does not leave
  // "vi" in force.
  EXPECT_EQ(texts[2], audio::sessionUpdateJSON(""));
}

}  // namespace
}  // namespace quorvin
