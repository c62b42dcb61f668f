/*
 * Checks the chat exchange from raw bytes up to published events. The first tests take the parts
 * alone: line splitting with its length limit, the reading of one payload, and the exact request
 * body. The last one runs whole streams against a real bus and compares the events and the
 * returned error for a canceled context, a failed read and an unterminated last line.
 */
#include <gtest/gtest.h>

#include "context/chat.hpp"

namespace quorvin::context {
namespace {

// Runs all pieces through one reader. After the first refused piece no more are fed and finish is
// skipped, so the result holds just the lines delivered before the refusal.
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
  // The first piece ends inside a line, so "da" is carried over and joined with "ta: b". The blank
  // line is delivered as an empty string, and "tail" comes out only through finish.
  EXPECT_EQ(lines_of({"data: a\r\n\r\nda", "ta: b\n", "tail"}, ok, too_long),
            (L{"data: a", "", "data: b", "tail"}));
  EXPECT_TRUE(ok);

  // 65,535 bytes and a line feed fit; one byte more does not.
  std::string fit(65535, 'x');
  // 1000 bytes wait in the reader; the other 64,535 and the line feed bring the line to exactly
  // 65,536.
  EXPECT_EQ(lines_of({fit.substr(0, 1000), fit.substr(1000) + "\nnext\n"}, ok, too_long),
            (L{fit, "next"}));
  EXPECT_FALSE(too_long);
  std::string over(65536, 'x');
  // A line completed before the overlong one is still delivered.
  EXPECT_EQ(lines_of({"first\n", over + "\n"}, ok, too_long), L{"first"});
  EXPECT_TRUE(too_long);
  // 30,000 and 35,536 bytes make 65,536 with no line feed, which is refused without waiting for
  // one.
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
    // The old text shows that a successful call without content clears the string rather than
    // leaving it alone.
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

namespace quorvin::context {
namespace {

// The two ways a stream meets the end of its context.
TEST(ChatStream, EndOfContext) {
  const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  auto bus = event::NewBus();
  // The three streams share this subscription, so each part drains it before the next begins.
  auto sub = bus->Suggestions(16);
  auto drain = [&] {
    std::vector<event::Suggestion> out;
    while (auto s = sub->try_recv()) out.push_back(*s);
    return out;
  };
  using S = std::vector<event::Suggestion>;

  // Seen after a line: the call returns quietly, without the final event.
  auto [ctx, cancel] = Context::background().with_cancel();
  ChatStream quiet(ctx, *bus);
  EXPECT_TRUE(quiet.feed(piece));
  cancel();
  // The context is looked at before the line is parsed, so this second piece adds no text and
  // publishes nothing.
  EXPECT_FALSE(quiet.feed(piece));
  EXPECT_FALSE(quiet.finish(Error("context canceled")));
  EXPECT_EQ(drain(), (S{{"Hi", true}}));

  // The read itself failed: the text so far goes out as final, and the error is returned.
  ChatStream broken(Context::background(), *bus);
  EXPECT_TRUE(broken.feed(piece + "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n"));
  EXPECT_EQ(broken.finish(Error("read: context deadline exceeded")).message(),
            "read: context deadline exceeded");
  EXPECT_EQ(drain(), (S{{"Hi", true}, {"Hi!", true}, {"Hi!", false}}));

  // A last line without a line end still counts.
  ChatStream tail(Context::background(), *bus);
  EXPECT_TRUE(tail.feed("data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}"));
  // No event was out before this call: finish reads the waiting line, which publishes the partial
  // text, and then publishes the final one.
  EXPECT_FALSE(tail.finish({}));
  EXPECT_EQ(drain(), (S{{"end", true}, {"end", false}}));
}

}  // namespace
}  // namespace quorvin::context
