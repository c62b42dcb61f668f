// `/capture` end to end: a window with a coding task on a private X display, the real
// screenshot tool and tesseract, the context manager with a stand-in chat service, and a page
// on `/ws` that sees the screen text and both answers.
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
#include "xdisplay.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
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

TEST(CaptureRouteE2E, ReadsTheScreenAndAnswersOnTheRouteAndTheSocket) {
  for (const std::string& p :
       std::vector<std::string>{"Xvfb", "xmessage", "tesseract", ocr::screenshot_command("F")[0]}) {
    if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh)";
  }
  testsupport::Xvfb x("1600x900x24", {"-wr"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::string saved_display = env::get("DISPLAY"), saved_tmp = env::get("TMPDIR");
  char tmpl[] = "/tmp/capture-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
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

  const std::string task = "Write a function that reverses a linked list";
  testsupport::Child window(
      {"xmessage", "-fn", "-adobe-helvetica-bold-r-normal--48-*-*-*-p-*-iso8859-1", "-xrm",
       "*displayCaret: false", "-xrm", "*borderWidth: 0", "-geometry", "+40+40", task},
      env::snapshot());
  ASSERT_TRUE(window.running());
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
  EXPECT_NE(ocr_json.find(task), std::string::npos) << r.body;

  std::set<std::string> want = {
      R"({"type":"ocr","text":")" + ocr_json + R"("})",
      R"({"type":"suggestion","text":"Reverse"})",
      R"({"type":"suggestion","text":"Reverse it"})",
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
  EXPECT_TRUE(fs::is_empty(tmpl));

  ::close(page);
  e.stop_run();
  bridge.join();
  context_task.join();
  env::set("DISPLAY", saved_display);
  env::set("TMPDIR", saved_tmp);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace quorvin
