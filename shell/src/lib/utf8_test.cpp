/*
 * Checks validation, replacement and end trimming on small inputs, with non-ASCII bytes written as
 * escapes.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace parlavox::utf8 {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(valid("plain \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"));
  // In order: an impossible lead, a cut sequence, an overlong form, a surrogate, a value above
  // U+10FFFF and a stray continuation byte.
  for (std::string_view bad :
       {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    // Prints the length, since the bytes themselves are not readable text.
    EXPECT_FALSE(valid(bad)) << bad.size();
  }
  EXPECT_EQ(lossy("a\xFF"
                  "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy("/opt/t\xC3\xA9"), "/opt/t\xC3\xA9");
}

TEST(Utf8, TrimEndTakesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_end("line \t\r"), "line");
  EXPECT_EQ(trim_end("  kept at start  "), "  kept at start");
  EXPECT_EQ(trim_end(""), "");
  EXPECT_EQ(trim_end(" \n "), "");
  EXPECT_EQ(trim_end("nbsp\xC2\xA0\xE2\x80\x83\xE3\x80\x80"), "nbsp");  // U+00A0, U+2003, U+3000
  EXPECT_EQ(trim_end("dots\xE2\x80\xA6"), "dots\xE2\x80\xA6");          // U+2026 is not space
}

}  // namespace
}  // namespace parlavox::utf8
