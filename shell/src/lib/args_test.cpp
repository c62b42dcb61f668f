/*
 * Feeds small JSON objects to the argument readers and compares either the value or the complete
 * error message. The message text is compared character for character, so any change of wording,
 * quoting or type name shows up here. Command and key names are passed in by the test and must
 * reappear in the errors.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace parlavox {
namespace {

namespace json = boost::json;

json::object obj(std::string_view text) {
  return json::parse(text).as_object();
}

// One row of the table: the JSON text handed to the reader and the single string expected back,
// whichever way the call ends.
struct U32Case {
  const char* args;
  const char* want;  // the value, or the error text
};

// The rows sit on the edges of the range: 4294967295 is the largest 32-bit unsigned value and
// passes, while 4294967296 is one more and is refused. Negative, fractional, quoted and absent
// values each have their own reason text.
TEST(Args, UnsignedHeightTable) {
  const U32Case cases[] = {
      {R"({"height": 62})", "62"},
      {R"({"height": 0})", "0"},
      {R"({"height": 4294967295})", "4294967295"},
      {R"({"height": 864, "other": "ignored"})", "864"},
      {R"({"height": -1})",
       "invalid args `height` for command `set_window_height`: invalid value: integer `-1`, "
       "expected u32"},
      {R"({"height": 62.5})",
       "invalid args `height` for command `set_window_height`: invalid type: floating point "
       "`62.5`, expected u32"},
      {R"({"height": 4294967296})",
       "invalid args `height` for command `set_window_height`: invalid value: integer "
       "`4294967296`, expected u32"},
      {R"({"height": "62"})",
       "invalid args `height` for command `set_window_height`: invalid type: string \"62\", "
       "expected u32"},
      {R"({})",
       "invalid args `height` for command `set_window_height`: command set_window_height missing "
       "required key height"},
  };
  for (const auto& c : cases) {
    auto r = arg_u32(obj(c.args), "set_window_height", "height");
    // Value and error are folded into one string, so 62 becomes "62" and a failure becomes its
    // message.
    EXPECT_EQ(r ? std::to_string(r.value()) : r.error().message(), c.want) << c.args;
  }
}

TEST(Args, BooleanAndTextMustHaveTheirJsonType) {
  EXPECT_TRUE(arg_bool(obj(R"({"enabled": true})"), "toggle_click_through", "enabled").value());
  auto yes = arg_bool(obj(R"({"enabled": "yes"})"), "toggle_click_through", "enabled");
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().message(),
            "invalid args `enabled` for command `toggle_click_through`: invalid type: string "
            "\"yes\", expected a boolean");
  // A number is not converted to a boolean, and null is not taken as false.
  auto one = arg_bool(obj(R"({"enabled": 1})"), "toggle_click_through", "enabled");
  EXPECT_FALSE(one);
  auto null = arg_bool(obj(R"({"enabled": null})"), "toggle_click_through", "enabled");
  EXPECT_FALSE(null);
  EXPECT_EQ(arg_string(obj(R"({"url": "https://x.test/?a=1&b"})"), "open_url", "url").value(),
            "https://x.test/?a=1&b");
  auto url = arg_string(obj(R"({"url": ["a"]})"), "open_url", "url");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "invalid args `url` for command `open_url`: invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace parlavox
