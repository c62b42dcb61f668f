#include "httpserve/text.hpp"

#include <gtest/gtest.h>

namespace quorvin::http {
namespace {

TEST(QueryValue, FirstValueDecodedAndBadPairsSkipped) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"lang=%20Kotlin%20", "lang", " Kotlin "},
      {"lang=C%2B%2B&lang=Go", "lang", "C++"},
      {"lang=a+b", "lang", "a b"},
      {"lang=%zz&lang=Rust", "lang", "Rust"},  // malformed escape: that pair is dropped
      {"other=1", "lang", std::nullopt},
      {"lang", "lang", ""},
      {"", "lang", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_first(c.query, c.key), c.want) << c.query;
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim_space("  Kotlin \t\n"), "Kotlin");
  EXPECT_EQ(trim_space("\xc2\xa0Vietnamese\xe3\x80\x80"), "Vietnamese");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Tokens, CommaListsAnyCase) {
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(has_token("keep-alive", "upgrade"));
  EXPECT_FALSE(has_token("upgrades", "upgrade"));
}

}  // namespace
}  // namespace quorvin::http
