// The real screenshot tool and the real tesseract on a private X display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ocr/capture.hpp"
#include "ocr/screenshot.hpp"
#include "support/env.hpp"
#include "xdisplay.hpp"

namespace quorvin::ocr {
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

TEST(CaptureE2E, ReadsTextShownOnTheScreen) {
  for (const std::string& p :
       std::vector<std::string>{"Xvfb", "xmessage", "tesseract", screenshot_command("F")[0]}) {
    if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh)";
  }
  // A white screen, as behind most windows that show text.
  testsupport::Xvfb x("1600x900x24", {"-wr"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::string saved_display = env::get("DISPLAY"), saved_tmp = env::get("TMPDIR");
  char tmpl[] = "/tmp/ocr-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  RemoveDir cleanup{tmpl};
  env::set("DISPLAY", x.display());
  env::set("TMPDIR", tmpl);

  event::Bus bus;
  auto visuals = bus.Visuals(8);
  auto capturer = NewCapturer();

  // An empty screen has nothing to read.
  auto text = capturer->CaptureNow(Context::background(), bus, true);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
  EXPECT_EQ(visuals->try_recv(), std::nullopt);

  const std::string task = "Write a function that reverses a linked list";
  // The screenshot is halved before recognition, so the text needs a large font (a scalable
  // Type 1 font of the X server) and no caret or border beside it.
  testsupport::Child window(
      {"xmessage", "-fn", "-adobe-helvetica-bold-r-normal--48-*-*-*-p-*-iso8859-1", "-xrm",
       "*displayCaret: false", "-xrm", "*borderWidth: 0", "-geometry", "+40+40", task},
      env::snapshot());
  ASSERT_TRUE(window.running());
  // The window appears a moment after the program starts.
  for (int attempt = 0; attempt < 40; ++attempt) {
    text = capturer->CaptureNow(Context::background(), bus, true);
    ASSERT_TRUE(text) << text.error().message();
    if (text->find(task) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_NE(text->find(task), std::string::npos) << "recognised: " << *text;
  std::optional<event::VisualContext> last;
  while (auto v = visuals->try_recv()) last = v;
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (event::VisualContext{*text, true}));
  EXPECT_TRUE(fs::is_empty(tmpl));

  env::set("DISPLAY", saved_display);
  env::set("TMPDIR", saved_tmp);
}

}  // namespace
}  // namespace quorvin::ocr
