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

TEST(Tokens, CommaListsAnyCase) {
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(has_token("keep-alive", "upgrade"));
  EXPECT_FALSE(has_token("upgrades", "upgrade"));
}

}  // namespace
}  // namespace quorvin::http
