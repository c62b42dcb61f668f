#include "ocr/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::ocr {
namespace {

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

TEST(CutBytes, CountsBytesAndMaySplitACharacter) {
  std::string text = std::string(1199, 'a') + "é and more";
  std::string_view cut = cut_bytes(text, 1200);
  ASSERT_EQ(cut.size(), 1200u);
  EXPECT_EQ(cut.back(), '\xc3');  // the first byte of "é" stays, its second is gone
  EXPECT_EQ(cut_bytes("short", 1200), "short");
}

}  // namespace
}  // namespace quorvin::ocr
