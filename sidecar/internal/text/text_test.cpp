#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::text {
namespace {

using V = std::vector<std::string_view>;

TEST(Text, FieldsSplitAtEveryUnicodeSpace) {
  // NBSP, ideographic space, NEL, line separator and a vertical tab all separate words.
  EXPECT_EQ(fields("  a\xc2\xa0"
                   "b\xe3\x80\x80"
                   "c\xc2\x85"
                   "d\xe2\x80\xa8"
                   "e\vf  "),
            (V{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(fields(" \t\n "), V{});
  EXPECT_EQ(fields("\xff"
                   "a b"),
            (V{"\xff"
               "a",
               "b"}));
  // Zero-width space is not white space.
  EXPECT_EQ(fields("a\xe2\x80\x8b"
                   "b"),
            V{"a\xe2\x80\x8b"
              "b"});
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trim_space("\xe2\x80\x83 x y\n\xc2\xa0"), "x y");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(to_lower("HEY \xc3\x89VERYONE"), "hey \xc3\xa9veryone");
  // The Kelvin sign lower-cases to an ASCII k; a stray byte becomes U+FFFD.
  EXPECT_EQ(to_lower("THAN\xe2\x84\xaa\xff"), "thank\xef\xbf\xbd");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  hello  world \n", "hello  world"},
      {"\u3000\u00a0\u2003code\u2028\u0085\u202f", "code"},  // ideographic, no-break, em space...
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not White_Space
      {"\xc3 broken \xc3", "\xc3 broken \xc3"},              // invalid bytes stop the trim
      {" \xe2\x80 cut", "\xe2\x80 cut"},
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvin::text
