// `/capture` end to end: a window with a coding task on a private X display, the real
// screenshot tool and tesseract, a stand-in chat service, and a page on `/ws` that sees the
// screen text and both answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "feature_routes.hpp"
#include "localclient.hpp"
#include "ocr/screenshot.hpp"
#include "support/env.hpp"
#include "support/json_writer.hpp"
#include "test_engine.hpp"
#include "test_process.hpp"
#include "testsupport/standin.hpp"
#include "xdisplay.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// Removes a test folder however the test ends.
struct RemoveDir {
  std::string path;
  ~RemoveDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
using namespace std::chrono_literals;
using testsupport::request;

// Streams its answer in three pieces as the chat client does: the text so far, then the whole.
context::ChatClient standInChat() {
  return {[](const Context&, const std::string&, const std::string& user, event::Bus& bus) {
            if (user.find("linked list") == std::string::npos) return Error("no task seen");
            bus.Publish(event::Suggestion{"Reverse", true});
            bus.Publish(event::Suggestion{"Reverse it", true});
            bus.Publish(event::Suggestion{"Reverse it in place.", false});
            return Error();
          },
          [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
            return std::string("Walk the list once with three pointers.");
          }};
}

bool have_tools() {
  for (const std::string& p :
       std::vector<std::string>{"Xvfb", "xmessage", "tesseract", ocr::screenshot_command("F")[0]}) {
    if (!testsupport::have_program(p)) return false;
  }
  return true;
}
const char* const kMissing =
    "Xvfb, xmessage, tesseract or import is not installed (scripts/deps.sh)";

const std::string kTask = "Write a function that reverses a linked list";

// The task in a large font, with no caret or border beside it: the screenshot is halved first.
std::unique_ptr<testsupport::Child> showTask() {
  return std::make_unique<testsupport::Child>(
      std::vector<std::string>{
          "xmessage", "-fn", "-adobe-helvetica-bold-r-normal--48-*-*-*-p-*-iso8859-1", "-xrm",
          "*displayCaret: false", "-xrm", "*borderWidth: 0", "-geometry", "+40+40", kTask},
      env::snapshot());
}

TEST(CaptureRouteE2E, ReadsTheScreenAndAnswersOnTheRouteAndTheSocket) {
  if (!have_tools()) GTEST_SKIP() << kMissing;
  testsupport::Xvfb x("1600x900x24", {"-wr"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::string saved_display = env::get("DISPLAY"), saved_tmp = env::get("TMPDIR");
  char tmpl[] = "/tmp/capture-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  RemoveDir cleanup{tmpl};
  env::set("DISPLAY", x.display());
  env::set("TMPDIR", tmpl);

  testing_support::InProcessEngine e;
  auto& bus = *e.engine.bus;
  auto manager = context::NewManager(nullptr, standInChat());
  registerFeatureRoutes(
      e.table, FeatureObjects{e.engine.bus, ocr::NewCapturer(), manager, nullptr, nullptr});
  std::thread bridge([&] { bridgeBusToHub(e.engine.run_ctx, bus, *e.engine.hub); });
  std::thread context_task([&] { manager->Run(e.engine.run_ctx, bus); });
  auto visuals = bus.Visuals(64);
  auto suggestions = bus.Suggestions(64);

  // A blank screen: 422 and nothing published.
  auto r = request(e.port, "POST", "/capture");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "no text detected on screen\n");
  EXPECT_EQ(visuals->try_recv(), std::nullopt);
  EXPECT_EQ(suggestions->try_recv(), std::nullopt);

  int page = testsupport::ws_connect(e.port, "/ws", "");
  ASSERT_GE(page, 0);
  EXPECT_EQ(testsupport::ws_read_text(page, 5s), R"({"type":"status","text":"● Live"})");

  auto window = showTask();
  ASSERT_TRUE(window->running());
  // Until the window is mapped the screen stays blank.
  for (int attempt = 0; attempt < 40 && r.status == 422; ++attempt) {
    std::this_thread::sleep_for(250ms);
    r = request(e.port, "POST", "/capture");
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string tail = R"(","suggestion":"Walk the list once with three pointers."})"
                           "\n";
  ASSERT_TRUE(r.body.starts_with(R"({"ocr":")")) << r.body;
  ASSERT_TRUE(r.body.ends_with(tail)) << r.body;
  std::string ocr_json = r.body.substr(8, r.body.size() - 8 - tail.size());
  EXPECT_NE(ocr_json.find(kTask), std::string::npos) << r.body;

  // The streamed answer's partial frames may have given way to newer ones before the bridge
  // sent them; its end and the route's answer always arrive.
  std::set<std::string> want = {
      R"({"type":"ocr","text":")" + ocr_json + R"("})",
      R"({"type":"suggestion","text":"Reverse it in place."})",
      R"({"type":"suggestion","text":"Walk the list once with three pointers."})",
  };
  std::set<std::string> seen;
  while (seen.size() < want.size()) {
    auto frame = testsupport::ws_read_text(page, 10s);
    if (!frame) break;
    if (want.count(*frame)) seen.insert(*frame);
  }
  EXPECT_EQ(seen, want);
  // No screenshot left behind (the audio pair's own tools may keep files of theirs here).
  for (const auto& entry : fs::directory_iterator(tmpl)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("parlavox-")) << entry.path();
  }

  ::close(page);
  e.stop_run();
  bridge.join();
  context_task.join();
  env::set("DISPLAY", saved_display);
  env::set("TMPDIR", saved_tmp);
}

}  // namespace
}  // namespace quorvin

namespace quorvin {
namespace {

// The engine program itself against the OpenAI stand-in.
TEST(CaptureRouteE2E, TheEngineAnswersFromTheRealScreen) {
  if (!have_tools()) GTEST_SKIP() << kMissing;
  testsupport::Xvfb x("1600x900x24", {"-wr"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::string saved_display = env::get("DISPLAY");
  env::set("DISPLAY", x.display());
  const std::string answer = "Reverse the list in place with three pointers.";
  parlavox::testing::Standin standin({.script = R"({"chat":[{"content":")" + answer + R"("}]})"});
  char tmpl[] = "/tmp/capture-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  RemoveDir cleanup{tmpl};
  int port = testsupport::free_port();
  testing_support::Quorvin q(
      {"--port", std::to_string(port)},
      {"OPENAI_API_KEY=" + standin.api_key(), std::string("TMPDIR=") + tmpl});
  ASSERT_TRUE(q.wait_healthy(port)) << q.err();
  int page = testsupport::ws_connect(port, "/ws", "parlavox://localhost");
  ASSERT_GE(page, 0);
  EXPECT_EQ(testsupport::ws_read_text(page, 5s), R"({"type":"status","text":"● Live"})");

  auto r = request(port, "POST", "/capture");
  EXPECT_EQ(r.status, 422) << r.body;
  auto window = showTask();
  for (int attempt = 0; attempt < 40 && r.status == 422; ++attempt) {
    std::this_thread::sleep_for(250ms);
    r = request(port, "POST", "/capture");
  }
  ASSERT_EQ(r.status, 200) << r.body << q.err();
  const std::string tail = R"(","suggestion":")" + answer + "\"}\n";
  ASSERT_TRUE(r.body.starts_with(R"({"ocr":")") && r.body.ends_with(tail)) << r.body;
  std::string ocr_json = r.body.substr(8, r.body.size() - 8 - tail.size());
  EXPECT_NE(ocr_json.find(kTask), std::string::npos) << r.body;

  // The ocr frame, the streamed answer as far as it had come, and the final answer twice: once
  // from the stream, once from the route. The stand-in writes the pieces at once, so a partial
  // frame may have given way to a newer one before the bridge sent it.
  const std::string ocr_frame = R"({"type":"ocr","text":")" + ocr_json + R"("})";
  const std::string suggestion = R"({"type":"suggestion","text":")";
  const std::string final_frame = suggestion + answer + R"("})";
  int ocr_frames = 0, final_frames = 0;
  while (final_frames < 2 || ocr_frames < 1) {
    auto frame = testsupport::ws_read_text(page, 10s);
    if (!frame) break;
    if (*frame == ocr_frame) ++ocr_frames;
    if (*frame == final_frame) {
      ++final_frames;
    } else if (frame->starts_with(suggestion)) {
      std::string text = frame->substr(suggestion.size(), frame->size() - suggestion.size() - 2);
      EXPECT_TRUE(answer.starts_with(text)) << *frame;
    }
  }
  EXPECT_EQ(ocr_frames, 1);
  EXPECT_EQ(final_frames, 2);

  // Two chat requests with the screen text: the streamed one and the one-shot.
  int streamed = 0, one_shot = 0;
  auto record = standin.log();
  for (const auto& req : record["requests"].as_array()) {
    const auto& o = req.as_object();
    if (o.at("target").as_string() != "/v1/chat/completions") continue;
    const auto& body = o.at("json").as_object();
    std::string user(body.at("messages").as_array().back().as_object().at("content").as_string());
    EXPECT_NE(user.find(kTask), std::string::npos);
    (body.at("stream").as_bool() ? streamed : one_shot)++;
  }
  EXPECT_EQ(streamed, 1);
  EXPECT_EQ(one_shot, 1);
  // No screenshot left behind (the audio pair's own tools may keep files of theirs here).
  for (const auto& entry : fs::directory_iterator(tmpl)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("parlavox-")) << entry.path();
  }

  ::close(page);
  env::set("DISPLAY", saved_display);
}

}  // namespace
}  // namespace quorvin
