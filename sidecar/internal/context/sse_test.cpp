#include <gtest/gtest.h>

#include "context/chat.hpp"

namespace quorvin::context {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& pieces, bool& ok,
                                  bool& too_long) {
  LineReader r;
  std::vector<std::string> out;
  auto on_line = [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  };
  ok = true;
  for (const auto& p : pieces) ok = ok && r.feed(p, on_line);
  if (ok) r.finish(on_line);
  too_long = r.too_long();
  return out;
}

TEST(LineReader, SplitsAcrossPiecesAndLimitsLineLength) {
  using L = std::vector<std::string>;
  bool ok, too_long;
  EXPECT_EQ(lines_of({"data: a\r\n\r\nda", "ta: b\n", "tail"}, ok, too_long),
            (L{"data: a", "", "data: b", "tail"}));
  EXPECT_TRUE(ok);

  // 65,535 bytes and a line feed fit; one byte more does not.
  std::string fit(65535, 'x');
  EXPECT_EQ(lines_of({fit.substr(0, 1000), fit.substr(1000) + "\nnext\n"}, ok, too_long),
            (L{fit, "next"}));
  EXPECT_FALSE(too_long);
  std::string over(65536, 'x');
  EXPECT_EQ(lines_of({"first\n", over + "\n"}, ok, too_long), L{"first"});
  EXPECT_TRUE(too_long);
  EXPECT_EQ(lines_of({over.substr(0, 30000), over.substr(30000)}, ok, too_long), L{});
  EXPECT_TRUE(too_long);
}

TEST(StreamPiece, ReadsTheFirstChoicesDelta) {
  struct Case {
    std::string payload;
    bool ok;
    std::string content;
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"Hi"}}]})", true, "Hi"},
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", true, ""},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}],"id":"x"})", true, "a"},
      {R"({"choices":[]})", true, ""},
      {R"({"choices":[{"delta":{"content":null}}]})", true, ""},
      {R"({"choices":[{"delta":{"content":5}}]})", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    std::string content = "stale";
    EXPECT_EQ(parseStreamPiece(c.payload, content), c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(content, c.content) << c.payload;
    }
  }
}

TEST(ChatRequest, Body) {
  EXPECT_EQ(chatRequestBody("gpt-4o", "sys", "a<b", true),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"a\u003cb"}],"stream":true,"max_tokens":1024})");
  EXPECT_EQ(chatRequestBody("m", "", "", false),
            R"({"model":"m","messages":[{"role":"system","content":""},)"
            R"({"role":"user","content":""}],"stream":false,"max_tokens":1024})");
}

}  // namespace
}  // namespace quorvin::context
