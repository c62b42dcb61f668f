#include "ocr/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ocr/image.hpp"
#include "ocr/screenshot.hpp"
#include "support/env.hpp"

namespace quorvin::ocr {
namespace {

namespace fs = std::filesystem;

TEST(ScreenshotCommand, EachPlatformHasItsOwnArguments) {
  EXPECT_EQ(macos::screenshot_command("/tmp/parlavox-1.png"),
            (std::vector<std::string>{"screencapture", "-x", "-t", "png", "/tmp/parlavox-1.png"}));
  EXPECT_EQ(x11::screenshot_command("/tmp/parlavox-1.png"),
            (std::vector<std::string>{"import", "-window", "root", "-silent",
                                      "png:/tmp/parlavox-1.png"}));
}

TEST(TesseractArgs, NamesTheDataFolderOnlyWhenAPrefixIsSet) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tesseract_args(""), (V{"stdin", "stdout", "--psm", "3"}));
  EXPECT_EQ(tesseract_args("/x/tools"),
            (V{"--tessdata-dir", "/x/tools/tessdata", "stdin", "stdout", "--psm", "3"}));
  EXPECT_EQ(tesseract_args("/x/tools/")[1], "/x/tools/tessdata");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Stand-in screenshot and OCR programs on a private PATH, and a private temporary folder.
class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ocr-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "tmp");
    for (const char* k : {"PATH", "TMPDIR", "TESSDATA_PREFIX"}) saved_.emplace_back(k, env::get(k));
    env::set("PATH", (root_ / "bin").string());
    env::set("TMPDIR", (root_ / "tmp").string());
    env::set("TESSDATA_PREFIX", "");

    // A 5×3 opaque screenshot; its halving is 2×1: the pixels (0,0) and (2,0).
    Image shot;
    shot.x1 = 5, shot.y1 = 3;
    for (int i = 0; i < 15; ++i) shot.pix.insert(shot.pix.end(), {std::uint8_t(i * 10), 1, 2, 255});
    shot.premultiplied = true;
    auto png = encode_png(shot);
    ASSERT_TRUE(png);
    spit(root_ / "screen.png", *png);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) env::set(k, v);
    fs::remove_all(root_);
  }

  void tool(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / name;
    spit(p, "#!/bin/sh\nPATH=/usr/bin:/bin\nD='" + root_.string() + "'\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // The screenshot stand-in gets the file as its last argument ("png:FILE" on X11).
  void screenshot(const std::string& body) {
    tool(screenshot_command("F")[0], "for f; do :; done\nf=${f#png:}\n" + body);
  }
  void tesseract(const std::string& body) { tool("tesseract", body); }

  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / "tmp")) names.push_back(e.path().string());
    return names;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  event::Bus bus_;
  std::shared_ptr<Capturer> capturer_ = NewCapturer();
};

TEST_F(CaptureTest, ReadsTheHalvedScreenAndPublishesTheText) {
  auto visuals = bus_.Visuals(8);
  screenshot("stat -c '%a %s' \"$f\" > \"$D/shot-file\"; cp \"$D/screen.png\" \"$f\"");
  tesseract(
      "echo \"$@\" > \"$D/args\"; cat > \"$D/input.png\"; printf ' \\n\\342\\200\\203Hello "
      "screen\\n\\n\\f'");
  auto text = capturer_->CaptureNow(Context::background(), bus_, true);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hello screen");
  EXPECT_EQ(visuals->try_recv(), (event::VisualContext{"Hello screen", true}));
  EXPECT_EQ(visuals->try_recv(), std::nullopt);

  EXPECT_EQ(slurp(root_ / "shot-file"), "600 0\n");  // a new, empty, owner-only file
  EXPECT_EQ(slurp(root_ / "args"), "stdin stdout --psm 3\n");
  auto seen = decode_png(slurp(root_ / "input.png"));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->width(), 2);
  EXPECT_EQ(seen->height(), 1);
  EXPECT_EQ(seen->pix, (std::vector<std::uint8_t>{0, 1, 2, 255, 20, 1, 2, 255}));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // Unforced, with the data folder named, and a text longer than the cut.
  env::set("TESSDATA_PREFIX", "/x/tools");
  spit(root_ / "long.txt", "\n" + std::string(1199, 'a') + "\xc3\xa9" + std::string(50, 'b'));
  tesseract("echo \"$@\" > \"$D/args\"; cat >/dev/null; cat \"$D/long.txt\"");
  text = capturer_->CaptureNow(Context::background(), bus_, false);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, std::string(1199, 'a') + "\xc3");
  EXPECT_EQ(visuals->try_recv(), (event::VisualContext{*text, false}));
  EXPECT_EQ(slurp(root_ / "args"), "--tessdata-dir /x/tools/tessdata stdin stdout --psm 3\n");

  // Only white space: no text, nothing published, no error.
  tesseract("cat >/dev/null; printf ' \\n\\t\\n'");
  text = capturer_->CaptureNow(Context::background(), bus_, true);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
  EXPECT_EQ(visuals->try_recv(), std::nullopt);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CaptureTest, EveryFailingStepLeavesNoFileAndFreesTheCapturer) {
  const std::string shot_name = screenshot_command("F")[0];
  const std::string good_shot = "cp \"$D/screen.png\" \"$f\"";
  const std::string good_ocr = "cat >/dev/null; echo text";
  struct Case {
    const char* name;
    std::string shot, ocr;  // empty: the program is missing
    std::string want;       // the whole error, or its start when `prefix`
    bool prefix = false;
    std::string tmpdir = "";
  } cases[] = {
      {"screenshot missing", "", good_ocr,
       "screencapture: exec: \"" + shot_name + "\": executable file not found in $PATH: "},
      {"screenshot fails", "echo 'cannot open display' >&2; echo more; exit 1", good_ocr,
       "screencapture: exit status 1: cannot open display\nmore\n"},
      {"screenshot removed", "rm \"$f\"", good_ocr, "read screenshot: open ", true},
      {"not a png", "echo junk > \"$f\"", good_ocr, "png decode: ", true},
      {"tesseract missing", good_shot, "",
       "tesseract: exec: \"tesseract\": executable file not found in $PATH"},
      {"tesseract says why", good_shot, "cat >/dev/null; echo 'Error in pixReadMem' >&2; exit 1",
       "tesseract: Error in pixReadMem\n"},
      {"tesseract silent", good_shot, "exit 3", "tesseract: exit status 3"},
      {"no temporary folder", good_shot, good_ocr, "temp file: open /nonexistent/parlavox-", true,
       "/nonexistent"},
  };
  auto visuals = bus_.Visuals(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "bin" / shot_name);
    fs::remove(root_ / "bin" / "tesseract");
    if (!c.shot.empty()) screenshot(c.shot);
    if (!c.ocr.empty()) tesseract(c.ocr);
    env::set("TMPDIR", c.tmpdir.empty() ? (root_ / "tmp").string() : c.tmpdir);
    auto text = capturer_->CaptureNow(Context::background(), bus_, true);
    ASSERT_FALSE(text);
    if (c.prefix) {
      EXPECT_EQ(text.error().message().substr(0, c.want.size()), c.want) << text.error().message();
    } else {
      EXPECT_EQ(text.error().message(), c.want);
    }
    EXPECT_FALSE(text.error().is(ErrCaptureBusy()));
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    EXPECT_EQ(visuals->try_recv(), std::nullopt);
  }
  // The capturer is free again.
  env::set("TMPDIR", (root_ / "tmp").string());
  screenshot(good_shot);
  tesseract(good_ocr);
  auto text = capturer_->CaptureNow(Context::background(), bus_, true);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "text");
}

TEST_F(CaptureTest, ASecondCaptureWhileOneRunsIsRefusedAtOnce) {
  screenshot(
      "echo started >> \"$D/starts\"; while [ ! -e \"$D/go\" ]; do sleep 0.02; done; "
      "cp \"$D/screen.png\" \"$f\"");
  tesseract("cat >/dev/null; echo first");
  Result<std::string> first = Error("not run");
  std::thread t([&] { first = capturer_->CaptureNow(Context::background(), bus_, true); });
  while (!fs::exists(root_ / "starts")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = capturer_->CaptureNow(Context::background(), bus_, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "capture busy");
  EXPECT_TRUE(Error::wrap("capture failed: ", second.error()).is(ErrCaptureBusy()));

  spit(root_ / "go", "");
  t.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(slurp(root_ / "starts"), "started\n");  // the refused one started no screenshot
  EXPECT_TRUE(capturer_->CaptureNow(Context::background(), bus_, true));
}

}  // namespace
}  // namespace quorvin::ocr
