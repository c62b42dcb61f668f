/*
 * Pins the exact texts of the bridge: which messages and envelopes are accepted, what is taken out
 * of them, and how replies and event scripts are spelled.
 */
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
  // Covers each error return of parse_message: the empty text and "{" fail to parse, "[]" is not
  // an object, and the other two have no command or one that is not a string.
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":1})", "{"}) {
    EXPECT_FALSE(parse_message(bad)) << bad;
  }
}

// The relay's wrapping: the origin comes from the browser, the call is the page's text as sent.
TEST(Bridge, Envelopes) {
  auto e = parse_envelope(R"({"origin":"parlavox://localhost","call":"{\"cmd\":\"quit\"}"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->origin, "parlavox://localhost");
  // Parsing the envelope removes one level of escaping, which leaves text that parse_message can
  // take.
  EXPECT_EQ(e->call, R"({"cmd":"quit"})");
  // A bare call without the relay's wrapping has to fail too, since it names no origin.
  for (const char* bad : {"", R"({"cmd":"quit"})", R"({"origin":"null"})",
                          R"({"origin":1,"call":"{}"})", R"({"origin":"null","call":{}})"}) {
    EXPECT_FALSE(parse_envelope(bad)) << bad;
  }
}

TEST(Bridge, RepliesAndEvents) {
  EXPECT_EQ(reply_ok("null"), R"({"ok":null})");
  // The quotes are part of the input here, while reply_err below adds its own and escapes those
  // inside the text.
  EXPECT_EQ(reply_ok(R"("installed")"), R"({"ok":"installed"})");
  EXPECT_EQ(reply_err("Command \"x\" not found\n"), R"({"err":"Command \"x\" not found\n"})");
  EXPECT_EQ(emit_script("click-through-changed", "true"),
            R"(window.__PARLAVOX__&&window.__PARLAVOX__.__emit("click-through-changed",true);)");
  // Only the relay, in the bridge's own world, knows the handler.
  EXPECT_EQ(init_script().find("messageHandlers"), std::string_view::npos);
  EXPECT_NE(relay_script().find("window.webkit.messageHandlers.parlavox"), std::string_view::npos);
}

}  // namespace
}  // namespace fw::bridge
