#include "context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework/capability.hpp"
#include "parlavox/app_origin.hpp"

namespace parlavox {
namespace {

TEST(Context, TheOverlayWindow) {
  auto c = build_context();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 864);
  EXPECT_EQ(w.min_width, 740);
  EXPECT_EQ(w.min_height, 16);
  EXPECT_TRUE(w.transparent && w.skip_taskbar && w.create && w.visible && w.focusable);
  EXPECT_FALSE(w.decorations || w.shadow || w.focus || w.always_on_top ||
               w.visible_on_all_workspaces || w.content_protected);
  EXPECT_EQ(c.version.minor, 1u);
  // The engine accepts the development server's origin: both read the one definition.
  EXPECT_EQ(c.dev_url.origin(), "http://localhost:1420");
  EXPECT_EQ(c.dev_url.origin(), kDevServerOrigin);
  EXPECT_EQ(c.dev_url.path, "/");
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/quorvin"});
  EXPECT_EQ(c.plugins_json, R"({"shell": {"open": false}})");
  // The page may reach the engine and nothing else, and its HTML goes out with a policy.
  EXPECT_EQ(c.engine_urls,
            (std::vector<std::string>{"http://127.0.0.1:9999/", "ws://127.0.0.1:9999/ws"}));
  EXPECT_TRUE(c.csp);
  EXPECT_EQ(c.default_window_icon_rgba.size(), 32u * 32u * 4u);
}

// Release and sanitizer builds show the embedded files; only a development build (the debug
// preset) the development server.
TEST(Context, TheBuildTypeChoosesWhereThePageComesFrom) {
  auto c = build_context();
  EXPECT_EQ(c.dev_server, PARLAVOX_DEV_SERVER == 1);
  EXPECT_EQ(fw::page_url(c, c.windows[0]), PARLAVOX_DEV_SERVER == 1
                                               ? "http://localhost:1420/"
                                               : "parlavox://localhost/index.html");
}

TEST(Context, OneCapabilityOf101FrameworkCommandsForMainOnly) {
  auto c = build_context();
  ASSERT_EQ(c.capabilities.size(), 1u);
  const auto& cmds = c.capabilities[0].commands;
  EXPECT_EQ(std::set<std::string>(cmds.begin(), cmds.end()).size(), 101u);
  for (const char* granted : {"window|minimize", "window|start_dragging", "window|hide",
                              "event|listen", "shell|open", "global-shortcut|register"}) {
    EXPECT_TRUE(fw::command_allowed(c.capabilities, "main", granted)) << granted;
  }
  for (const char* refused : {"window|close", "window|set_size", "window|set_always_on_top",
                              "window|set_ignore_cursor_events", "shell|kill", "fs|read_file"}) {
    EXPECT_FALSE(fw::command_allowed(c.capabilities, "main", refused)) << refused;
  }
  EXPECT_FALSE(fw::command_allowed(c.capabilities, "other", "window|minimize"));
}

}  // namespace
}  // namespace parlavox
