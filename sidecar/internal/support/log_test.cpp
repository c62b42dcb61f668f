#include "support/log.hpp"

#include <gtest/gtest.h>

namespace quorvin::log {
namespace {

TEST(Bounded, CutsLongTextAndSaysHowMuchWasLeftOut) {
  struct Case {
    std::string text;
    std::size_t bound;
    std::string want;
  };
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"exactly8\n", 8, "exactly8\n"},  // the line feed is not counted
      {"0123456789", 8, "01234567 … (2 bytes left out)"},
      {"0123456789\n", 8, "01234567 … (2 bytes left out)\n"},
      // "é" is two bytes; the cut never splits it.
      {"abcdefg\xc3\xa9xyz", 8, "abcdefg … (5 bytes left out)"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac … (6 bytes left out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bounded(c.text, c.bound), c.want);
  }
  const std::string flood(100'000, 'x');
  EXPECT_EQ(bounded(flood).size(), kTextBound + std::string(" … (91808 bytes left out)").size());
}

}  // namespace
}  // namespace quorvin::log
