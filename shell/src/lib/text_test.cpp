#include "lib/text.hpp"

#include <gtest/gtest.h>

namespace parlavox {
namespace {

const std::string kBad = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain, é, 中, 😀", "plain, é, 中, 😀"},
      {"a\xFF"
       "b",
       "a" + kBad + "b"},
      {"\xE4\xB8", kBad},  // cut short at the end
      {"\xE4\xB8"
       "x",
       kBad + "x"},                                     // cut short in the middle
      {"\xC0\xAF", kBad + kBad},                        // overlong
      {"\xED\xA0\x80", kBad + kBad + kBad},             // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xF0\x9F\x98", kBad},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want) << in;
    EXPECT_EQ(is_utf8(in), in == want) << in;
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0x y\xE3\x80\x80", "x y"},  // no-break space, ideographic space
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"  blackhole-2ch\n", "blackhole-2ch"},
      {"\xFF ", "\xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_space(in), want) << in;
}

}  // namespace
}  // namespace parlavox
