// The whole application as a new user meets it: the built parlavox and its engine on a private
// X desktop (openbox, xcompmgr), the system audio a private PulseAudio null sink, the real
// ffmpeg, tesseract and screenshot tool, and the OpenAI services played by the local stand-in.
// The overlay's page is read from the real window through WebKit's remote inspector; pointer and
// keys go through the X server. Screenshots of each journey land in artifacts/journeys/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "journey/app.hpp"
#include "journey/desktop.hpp"
#include "pulse.hpp"
#include "support/env.hpp"
#include "testsupport/standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;
using testsupport::App;
using testsupport::js_string;
using testsupport::read_file;

// Chat requests the stand-in received, with their parsed bodies.
std::vector<json::object> chat_bodies(Standin& standin) {
  std::vector<json::object> out;
  auto log = standin.log();
  for (const auto& r : log.at("requests").as_array()) {
    const auto& o = r.as_object();
    if (o.at("target") == "/v1/chat/completions" && o.contains("json")) {
      out.push_back(o.at("json").as_object());
    }
  }
  return out;
}

class Journey : public ::testing::Test {
 protected:
  // What the transcription stand-in answers to one spoken question: the question's text, once
  // the speech has been followed by 600 ms of quiet; and the chat service's answer to it (by
  // default pieces 25 ms apart, so that the page shows the answer growing).
  static std::string heard(const std::string& question,
                           json::object chat = json::object{{"delay_ms", 25}}) {
    return json::serialize(json::object{
        {"realtime",
         json::array{json::object{
             {"steps", json::array{json::object{
                           {"on", "sound"}, {"silence_ms", 600}, {"transcript", question}}}}}}},
        {"chat", json::array{std::move(chat)}}});
  }

  // Starts the desktop, the sound server, the stand-in and the application. With `key_at_start`
  // false the user has no OpenAI key anywhere yet.
  void start(const std::string& script, bool key_at_start) {
    if (!PAGE_BUILT) GTEST_SKIP() << "the shell was built without the page";
    for (const char* p : {"Xvfb", "openbox", "xcompmgr", "xdotool", "xwininfo", "xprop", "import",
                          "tesseract", "xmessage"}) {
      if (!testsupport::run_program({"sh", "-c", std::string("command -v ") + p},
                                    testsupport::Environment())) {
        GTEST_SKIP() << p << " is needed";
      }
    }
    if (auto missing = testsupport::missing_audio_tools(); !missing.empty()) {
      GTEST_SKIP() << "missing: " << missing;
    }
    // The page reaches the engine at port 9999 whatever happens: a loopback of our own, or else
    // the machine's port, one run at a time.
    if (!testsupport::private_loopback()) {
      lock_ = std::make_unique<testsupport::PortLock>(9999, 5min);
      if (!lock_->held()) GTEST_SKIP() << "port 9999 stayed in use";
    }
    // This run's screenshots replace the last run's.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ARTIFACTS_DIR, ec)) {
      if (e.path().filename().string().rfind(test_name() + "-", 0) == 0) fs::remove(e.path(), ec);
    }
    char tmpl[] = "/tmp/parlavox-journey-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    desktop_ = std::make_unique<testsupport::Desktop>(dir_);
    ASSERT_EQ(desktop_->error(), "");
    pulse_ = std::make_unique<testsupport::PulseServer>();
    ASSERT_EQ(pulse_->error(), "");
    home_ = quorvin::env::get("HOME");  // the sound server's folder: the user's home
    StandinOptions options;
    options.api_key = kKey;
    options.script = script;
    standin_ = std::make_unique<Standin>(options);

    auto env = desktop_->environment();
    env.set("HOME", home_).unset("DATABASE_URL");
    if (!key_at_start) env.unset("OPENAI_API_KEY");
    app_ = std::make_unique<App>(PARLAVOX_BIN, *desktop_, env, dir_ + "/parlavox.log");
    ASSERT_TRUE(app_->wait_ready(30s)) << app_->log();
    ASSERT_TRUE(app_->page().wait_for(
        "document.querySelector('.status-bar .dot-live')?.textContent === '● Live'", 20s))
        << app_->log();
  }

  void TearDown() override {
    if (HasFailure() && desktop_ && desktop_->error().empty()) {
      shot("failed");
      if (app_) std::cerr << "--- parlavox and engine log\n" << app_->log();
      if (standin_) {
        // What the transcription service heard, without the message list.
        auto log = standin_->log();
        for (auto& s : log.at("sessions").as_array()) s.as_object().erase("messages");
        std::cerr << "--- transcription sessions\n" << json::serialize(log.at("sessions")) << "\n";
      }
    }
    app_.reset();
    standin_.reset();
    pulse_.reset();
    desktop_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // A screenshot of the whole screen: artifacts/journeys/<test>-<name>.png.
  void shot(const std::string& name) {
    // The software renderer puts a frame on the screen up to a second after the document has it.
    testsupport::sleep_ms(1200);
    fs::create_directories(ARTIFACTS_DIR);
    desktop_->screenshot(std::string(ARTIFACTS_DIR) + "/" + test_name() + "-" + name + ".png");
  }

  static std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The sound of `text` played into the system audio.
  void say(const std::string& text) {
    std::string wav = dir_ + "/speech.wav";
    ASSERT_GT(testsupport::loud_span_seconds(pulse_->speech(text, wav), 1000), 0.5);
    ASSERT_TRUE(pulse_->play(wav));
  }

  // The engine streams the system audio to the transcription service: a second of it has
  // arrived there, so ffmpeg is capturing.
  bool transcription_started(std::chrono::milliseconds timeout) {
    auto listening = [](const json::object& l) {
      for (const auto& s : l.at("sessions").as_array()) {
        const auto& o = s.as_object();
        if (o.at("authorization_ok").as_bool() && o.at("audio_bytes").to_number<int>() >= 48000) {
          return true;
        }
      }
      return false;
    };
    return listening(standin_->wait_for_log(listening, timeout));
  }

  // The text of the transcript panel's lines.
  std::vector<std::string> transcript() {
    auto v = app_->page().eval(
        "[...document.querySelectorAll('.transcript-line')].map(p => p.textContent)");
    std::vector<std::string> out;
    if (v && v->is_array()) {
      for (const auto& line : v->as_array()) out.emplace_back(line.as_string());
    }
    return out;
  }

  bool shows_line(const std::string& line, std::chrono::milliseconds timeout) {
    return app_->page().wait_for(
        "[...document.querySelectorAll('.transcript-line')]"
        ".some(p => p.textContent === " +
            js_string(line) + ")",
        timeout);
  }

  // The capture has answered and the streamed answer is whole: highlighted code and a diagram.
  bool answer_complete(std::chrono::milliseconds timeout) {
    return app_->page().wait_for(
        "!document.querySelector(\"button[title^='Capture screen']\").disabled &&"
        " document.querySelector('.suggestion-scroll code.language-python .token.keyword') &&"
        " document.querySelector('.suggestion-scroll .mermaid-diagram svg')",
        timeout);
  }

  static constexpr const char* kKey = "sk-journey-0123456789";
  std::unique_ptr<testsupport::PortLock> lock_;
  std::string dir_, home_;
  std::unique_ptr<testsupport::Desktop> desktop_;
  std::unique_ptr<testsupport::PulseServer> pulse_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<App> app_;
};

// A question heard on the call becomes a transcript line and a streamed answer with highlighted
// code and a drawn diagram.
TEST_F(Journey, Speech) {
  const std::string question = "How would you find two numbers in a list that add up to a target?";
  start(heard(question), true);
  ASSERT_TRUE(transcription_started(20s)) << app_->log();
  shot("live");
  // Every length the answer's text has on the page, as it changes.
  ASSERT_TRUE(app_->page().eval(
      "(() => { const box = document.querySelector('.suggestion-scroll');"
      " window.answerLengths = [];"
      " new MutationObserver(() => answerLengths.push(box.textContent.length))"
      ".observe(box, {subtree: true, childList: true, characterData: true}); return true; })()"));

  say(question);
  EXPECT_TRUE(shows_line("🎙  " + question, 30s)) << testing::PrintToString(transcript());
  EXPECT_TRUE(app_->page().wait_for(
      "document.querySelector('.suggestion-scroll code.language-python .token.keyword')"
      "?.textContent === 'def'",
      30s))
      << app_->log();
  EXPECT_TRUE(app_->page().wait_for(
      "document.querySelector('.suggestion-scroll .mermaid-diagram svg')", 30s));
  shot("answered");

  auto answer = app_->page().eval("document.querySelector('.suggestion-scroll').textContent");
  ASSERT_TRUE(answer && answer->is_string());
  EXPECT_NE(std::string(answer->as_string()).find("Start with the trade-off, then show it."),
            std::string::npos);
  // It grew on the page piece by piece before it was whole.
  auto lengths = app_->page().eval("answerLengths");
  ASSERT_TRUE(lengths && lengths->is_array());
  std::set<std::int64_t> partial;
  for (const auto& n : lengths->as_array()) {
    if (n.to_number<std::int64_t>() > 0) partial.insert(n.to_number<std::int64_t>());
  }
  EXPECT_GE(partial.size(), 5u);
  // The question went to the chat service as the user's prompt, streamed.
  auto chats = chat_bodies(*standin_);
  ASSERT_FALSE(chats.empty());
  EXPECT_TRUE(chats.back().at("stream").as_bool());
  EXPECT_NE(json::serialize(chats.back().at("messages")).find(question), std::string::npos);
}

// A long answer whose pieces the service writes all at once, as a fast model does, reaches the
// overlay whole: its closing words, and every diagram in it drawn.
TEST_F(Journey, LongAnswerArrivesWhole) {
  const std::string question = "How would you design a cache in front of a slow service?";
  const std::pair<const char*, const char*> diagrams[] = {
      {"flowchart LR\n  Client[Client asks] --> Cache[Cache answers]\n", "Cache answers"},
      {"sequenceDiagram\n  Cache->>Store: Miss goes to the store\n", "Miss goes to the store"},
      {"stateDiagram-v2\n  [*] --> Fresh\n  Fresh --> Stale\n", "Stale"},
      {"flowchart TB\n  Write[Write arrives] --> Evict[Entry evicted]\n", "Entry evicted"},
  };
  std::string answer;
  for (std::size_t i = 0; i < std::size(diagrams); ++i) {
    for (int s = 0; s < 8; ++s) {
      answer += "Step " + std::to_string(i + 1) + "." + std::to_string(s + 1) +
                " keeps the hot keys close and the cold ones cheap. ";
    }
    answer += "\n\n```mermaid\n" + std::string(diagrams[i].first) + "```\n\n";
  }
  const std::string closing = "That is the whole design, from the first read to the last write.";
  answer += closing + "\n";
  start(heard(question, json::object{{"content", answer}}), true);  // no pause between pieces
  ASSERT_TRUE(transcription_started(20s)) << app_->log();

  say(question);
  EXPECT_TRUE(shows_line("🎙  " + question, 30s)) << testing::PrintToString(transcript());
  ASSERT_TRUE(app_->page().wait_for(testsupport::answer_shows(closing), 40s))
      << "answer cut: the panel ends "
      << json::serialize(app_->page().eval(testsupport::answer_tail(120)).value_or("(no panel)"));
  for (std::size_t i = 0; i < std::size(diagrams); ++i) {
    SCOPED_TRACE(diagrams[i].first);
    EXPECT_TRUE(app_->page().wait_for(testsupport::diagram_drawn(i, diagrams[i].second), 30s));
  }
  shot("answered");
  // Well over the bridge's 64 places: the answer came in that many pieces.
  std::size_t pieces = 0;
  auto log = standin_->log();
  for (const auto& r : log.at("requests").as_array()) {
    if (const auto* sent = r.as_object().if_contains("sent_ms")) pieces = sent->as_array().size();
  }
  EXPECT_GT(pieces, 300u);
}

// A coding task on the screen, captured with the button and then with the key, becomes the
// screen context and the subject of an answer.
TEST_F(Journey, Screen) {
  start(heard("unused"), true);
  auto show_task = [&](const std::string& task) {
    auto before = desktop_->windows_named("^xmessage$").size();
    auto window = std::make_unique<testsupport::Process>(
        std::vector<std::string>{
            "xmessage", "-fn", "-adobe-helvetica-bold-r-normal--48-*-*-*-p-*-iso8859-1", "-xrm",
            "*displayCaret: false", "-xrm", "*borderWidth: 0", "-geometry", "+40+300", task},
        desktop_->environment(), dir_ + "/xmessage.log");
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return desktop_->windows_named("^xmessage$").size() > before; }, 10s));
    testsupport::sleep_ms(300);  // drawn
    return window;
  };
  auto ocr_text = [&] {
    auto v = app_->page().eval("document.querySelector('.ocr-text')?.textContent ?? ''");
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };

  auto first = show_task(
      "Write a function that returns\nthe indices of the two numbers\n"
      "that add up to a target.");
  ASSERT_TRUE(app_->click("button[title^='Capture screen']"));
  EXPECT_TRUE(app_->page().wait_for(
      "(document.querySelector('.ocr-text')?.textContent ?? '').includes('add up to a target')",
      40s))
      << ocr_text() << app_->log();
  EXPECT_TRUE(app_->page().wait_for(
      "document.querySelector('.suggestion-scroll code.language-python .token.keyword')", 40s));
  EXPECT_TRUE(answer_complete(40s));
  // The user opens the panel to read what was seen.
  app_->click(".ocr-panel summary");
  EXPECT_TRUE(app_->page().wait_for("document.querySelector('.ocr-panel').open", 5s));
  shot("button");
  {
    auto chats = chat_bodies(*standin_);
    ASSERT_FALSE(chats.empty());
    EXPECT_NE(json::serialize(chats.back().at("messages")).find("add up to a target"),
              std::string::npos);
  }

  first.reset();
  auto second = show_task("Reverse a singly linked\nlist in place.");
  // The new window took the keyboard: the user clicks into the overlay, then presses the key.
  std::size_t chats_before = chat_bodies(*standin_).size();
  ASSERT_TRUE(app_->click(".transcript-panel .panel-label"));
  testsupport::sleep_ms(300);
  desktop_->key({"ctrl+shift+c"});
  EXPECT_TRUE(app_->page().wait_for(
      "(document.querySelector('.ocr-text')?.textContent ?? '').includes('linked')", 40s))
      << ocr_text() << app_->log();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto chats = chat_bodies(*standin_);
        return chats.size() > chats_before &&
               json::serialize(chats.back().at("messages")).find("linked") != std::string::npos;
      },
      40s));
  EXPECT_TRUE(answer_complete(40s));
  shot("key");
}

// No key at start: the menu's "Update OpenAI Key…" opens the dialog, the saved key reaches the
// settings file and the running engine, and transcription starts without a restart.
TEST_F(Journey, Key) {
  const std::string question = "Tell me about a project you are proud of.";
  start(heard(question), false);
  auto engine = app_->engine_pid();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(transcription_started(3s));
  EXPECT_NE(app_->log().find("API key set: false"), std::string::npos) << app_->log();

  // The overlay's menu: Parlavox ▸ Update OpenAI Key…
  auto g = app_->geometry();
  desktop_->click(g.x + g.width / 2, g.y + g.height / 2, 3);
  testsupport::sleep_ms(500);
  desktop_->key({"Down", "Right"});
  testsupport::sleep_ms(300);
  shot("menu");
  desktop_->key({"Down", "Return"});
  ASSERT_TRUE(app_->page().wait_for("document.querySelector('.key-modal input')", 10s))
      << app_->log();
  ASSERT_TRUE(app_->page().wait_for(
      "document.activeElement === document.querySelector('.key-modal input')", 5s));
  desktop_->type(kKey);
  shot("dialog");
  ASSERT_TRUE(app_->click(".key-modal button[type=submit]"));
  EXPECT_TRUE(app_->page().wait_for("!document.querySelector('.key-modal')", 15s))
      << json::serialize(app_->page()
                             .eval("document.querySelector('.dialog-error')?.textContent ?? ''")
                             .value_or(nullptr));

  std::string env_file = home_ + "/.parlavox/.env";
  EXPECT_EQ(read_file(env_file), std::string("OPENAI_API_KEY=") + kKey + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The running engine took the key and started listening.
  ASSERT_TRUE(transcription_started(20s)) << app_->log();
  EXPECT_EQ(app_->engine_pid(), engine);
  say(question);
  EXPECT_TRUE(shows_line("🎙  " + question, 30s)) << testing::PrintToString(transcript());
  EXPECT_EQ(app_->engine_pid(), engine);
  // The key went to the file and the engine, never to a log.
  EXPECT_EQ(app_->log().find(kKey), std::string::npos);
  EXPECT_EQ(read_file(home_ + "/.parlavox/sidecar.log").find(kKey), std::string::npos);
  shot("transcribed");
}

}  // namespace
