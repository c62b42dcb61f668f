#include "bridge.hpp"

#include <gtest/gtest.h>

namespace fw::bridge {
namespace {

TEST(Bridge, Messages) {
  auto m = parse_message(R"({"cmd":"set_window_height","args":{"height":62}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "set_window_height");
  EXPECT_EQ(m->args_json, R"({"height":62})");
  auto no_args = parse_message(R"({"cmd":"quit"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_json, "{}");
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":1})", "{"}) {
    EXPECT_FALSE(parse_message(bad)) << bad;
  }
}

TEST(Bridge, RepliesAndEvents) {
  EXPECT_EQ(reply_ok("null"), R"({"ok":null})");
  EXPECT_EQ(reply_ok(R"("installed")"), R"({"ok":"installed"})");
  EXPECT_EQ(reply_err("Command \"x\" not found\n"), R"({"err":"Command \"x\" not found\n"})");
  EXPECT_EQ(emit_script("click-through-changed", "true"),
            R"(window.__PARLAVOX__&&window.__PARLAVOX__.__emit("click-through-changed",true);)");
  EXPECT_NE(init_script().find("window.webkit.messageHandlers.parlavox"), std::string_view::npos);
}

}  // namespace
}  // namespace fw::bridge
