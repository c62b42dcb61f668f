// The router and the window commands over a window without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "commands.hpp"
#include "router.hpp"
#include "shortcuts.hpp"
#include "testing/fake_app.hpp"

namespace parlavox {
namespace {

using testing::FakeApp;
using testing::RecordingResolver;

// The flag is registered with the app before any call, and the test keeps its own handle to it, so
// `c.flag` shows what a command stored.
struct Call {
  FakeApp app;
  SharedFlag flag = new_shared_flag(false);
  Call() { manage_click_through_flag(app, flag); }

  // The call's answers, or "unhandled" when the router did not take it.
  std::vector<std::string> invoke(std::string cmd, std::string args) {
    // A fresh resolver for each call keeps the answers apart. An empty result therefore means that
    // the router took the call but did not answer it.
    auto resolver = std::make_shared<RecordingResolver>();
    fw::Invoke call{std::move(cmd), std::move(args), app.window, app, resolver};
    if (!handle_invoke(call)) return {"unhandled"};
    return resolver->answers;
  }
};

TEST(Router, UnknownNamesAreNotHandledAndNothingHappens) {
  Call c;
  // Near misses in case, trailing space and separator, which show that a name must match exactly.
  for (const char* name :
       {"Quit", "QUIT", "", "quit ", "window|minimize", "toggle-click-through"}) {
    EXPECT_EQ(c.invoke(name, "{}"), std::vector<std::string>{"unhandled"}) << name;
  }
  EXPECT_FALSE(c.app.exit_code);
  EXPECT_TRUE(c.app.window->calls.empty());
}

TEST(Router, ToggleClickThroughSetsTheFlagTheWindowAndTellsThePage) {
  Call c;
  EXPECT_EQ(c.invoke("toggle_click_through", R"({"enabled": true})"),
            std::vector<std::string>{"ok:null"});
  EXPECT_TRUE(c.flag->load());
  EXPECT_TRUE(c.app.window->ignores_cursor);
  EXPECT_EQ(c.invoke("toggle_click_through", R"({"enabled": false})"),
            std::vector<std::string>{"ok:null"});
  EXPECT_FALSE(c.app.window->ignores_cursor);
  using E = std::pair<std::string, std::string>;
  // One event for each call, in call order, with the new state as its JSON payload.
  EXPECT_EQ(c.app.emitted, (std::vector<E>{{"click-through-changed", "true"},
                                           {"click-through-changed", "false"}}));
}

TEST(Router, BadArgumentsChangeNothing) {
  Call c;
  auto a = c.invoke("toggle_click_through", R"({"enabled": "yes"})");
  ASSERT_EQ(a.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the colon is left open.
  EXPECT_EQ(a[0].rfind("err:invalid args `enabled` for command `toggle_click_through`: ", 0), 0u);
  EXPECT_EQ(c.invoke("toggle_click_through", "{}").size(), 1u);
  // Below zero, not whole, and 2^32, which is one more than a 32-bit unsigned height can hold.
  for (const char* h : {"-1", "62.5", "4294967296"}) {
    auto r = c.invoke("set_window_height", std::string(R"({"height": )") + h + "}");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("err:invalid args `height` for command `set_window_height`", 0), 0u) << h;
  }
  EXPECT_FALSE(c.flag->load());
  EXPECT_TRUE(c.app.window->calls.empty());
  EXPECT_TRUE(c.app.emitted.empty());
}

TEST(Router, RefusedMouseSettingKeepsTheFlagAndEmitsNothing) {
  Call c;
  c.app.window->failing = {"ignore_cursor"};
  EXPECT_EQ(c.invoke("toggle_click_through", R"({"enabled": true})"),
            std::vector<std::string>{"err:ignore_cursor refused"});
  // The flag is stored before the window is asked, so it stays true although the window refused.
  EXPECT_TRUE(c.flag->load());
  EXPECT_TRUE(c.app.emitted.empty());
}

TEST(Router, WindowHeightKeepsTheWidthAt800) {
  Call c;
  // Starting from a width other than 800 proves that the command sets the width and does not
  // merely leave it alone.
  c.app.window->size = {640, 300};
  EXPECT_EQ(c.invoke("set_window_height", R"({"height": 62})"),
            std::vector<std::string>{"ok:null"});
  EXPECT_EQ(c.app.window->size.width, 800);
  EXPECT_EQ(c.app.window->size.height, 62);
  c.app.window->failing = {"set_size"};
  // Forgets the successful call above, so that the list at the end holds only what the refused one
  // did.
  c.app.window->calls.clear();
  EXPECT_EQ(c.invoke("set_window_height", R"({"height": 864})"),
            std::vector<std::string>{"err:set_size refused"});
  // Asked for once; nothing else tried after the refusal, so the window keeps its size.
  ASSERT_TRUE(c.app.window->requested_size);
  EXPECT_EQ(c.app.window->requested_size->width, 800);
  EXPECT_EQ(c.app.window->requested_size->height, 864);
  EXPECT_EQ(c.app.window->calls, std::vector<std::string>{"set_size"});
}

TEST(Router, QuitWithoutAnEngineExitsWithZeroAndAnswers) {
  Call c;
  EXPECT_EQ(c.invoke("quit", "{}"), std::vector<std::string>{"ok:null"});
  EXPECT_EQ(c.app.exit_code, 0);
}

TEST(Router, RestartIsNeverAnswered) {
  Call c;
  // Empty differs from {"unhandled"}: the router accepted the command, yet the resolver received
  // nothing.
  EXPECT_TRUE(c.invoke("restart_app", "{}").empty());
  EXPECT_TRUE(c.app.restarted);
}

TEST(Router, ServesEveryCommandOfTheTable) {
  auto names = command_names();
  // Compared as sets, so the order of the table does not matter. A command added to the table must
  // be added here too.
  std::set<std::string_view> got(names.begin(), names.end());
  EXPECT_EQ(got, (std::set<std::string_view>{
                     "toggle_click_through", "set_window_height", "quit", "restart_app", "open_url",
                     "check_blackhole", "check_midi_device", "install_blackhole",
                     "open_audio_midi_setup", "save_openai_key", "recheck_sidecar"}));
}

TEST(Router, KeyCommandsGoToTheSettingsWriterAndTheReload) {
  Call c;
  // The process id keeps test processes that run at the same time in separate directories.
  auto home =
      std::filesystem::temp_directory_path() / ("parlavox-home-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  auto bad = c.invoke("save_openai_key", R"({"key": 5})");
  EXPECT_EQ(bad, std::vector<std::string>{"err:invalid args `key` for command `save_openai_key`: "
                                          "invalid type: integer `5`, expected a string"});
  // The argument is rejected before the settings writer runs, so not even the directory is
  // created.
  EXPECT_FALSE(std::filesystem::exists(home / ".parlavox"));
  EXPECT_EQ(c.invoke("save_openai_key", R"({"key": "sk-test"})"),
            std::vector<std::string>{"ok:null"});
  std::ifstream env(home / ".parlavox" / ".env");
  std::string text((std::istreambuf_iterator<char>(env)), {});
  EXPECT_EQ(text, "OPENAI_API_KEY=sk-test\n");
  // A port that cannot be parsed makes the command fail before it opens a socket, so the result
  // does not depend on an engine running on this machine.
  setenv("SIDECAR_PORT", "abc", 1);
  auto recheck = c.invoke("recheck_sidecar", "{}");
  unsetenv("SIDECAR_PORT");
  ASSERT_EQ(recheck.size(), 1u);
  EXPECT_EQ(recheck[0].rfind("err:sidecar unreachable: ", 0), 0u);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

TEST(Router, OpenUrlStartsTheOpenerWithTheTextUnaltered) {
  auto dir = std::filesystem::temp_directory_path() / ("parlavox-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "args";
  auto opener = dir / "opener";
  {
    std::ofstream s(opener);
    // printf repeats its format for the argument count and then for each argument, so one argument
    // "u" gives "1|u|". Streaming a path puts it in double quotes, which the script relies on. The
    // output is written under another name and then moved, so the wait below never sees a
    // half-written file.
    s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out << ".tmp && mv " << out << ".tmp " << out
      << "\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // Space, command substitution, backticks, semicolon and quotes would all come out changed if a
  // shell interpreted the text on the way.
  const std::string url = "https://example.test/a b?x=$(id)&y=`z`;'q'";
  ASSERT_TRUE(open_url(url, opener.native()));
  // open_url does not wait for the opener, so the test polls for its file, for about 2 seconds at
  // most (200 times 10 ms).
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "1|" + url + "|");
  // An opener that does not exist is reported by the call itself, with the system's text.
  auto missing = open_url(url, (dir / "no-such-opener").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parlavox
