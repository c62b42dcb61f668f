// The chat clients against the local stand-in of the service, over verified TLS.
#include "context/chat.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "context/manager.hpp"
#include "context/prompt.hpp"
#include "rag/store.hpp"
#include "testsupport/standin.hpp"

namespace quorvin::context {
namespace {

using namespace std::chrono_literals;
using parlavox::testing::ScopedEnv;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;

StandinOptions with_script(std::string script) {
  StandinOptions o;
  o.script = std::move(script);
  return o;
}

// Takes only what is already queued and never waits, so it must be called after the publishing
// call has returned.
std::vector<event::Suggestion> drain(event::Subscription<event::Suggestion>& sub) {
  std::vector<event::Suggestion> out;
  while (auto s = sub->try_recv()) out.push_back(std::move(*s));
  return out;
}

// The recorded requests to the chat path.
std::vector<boost::json::object> chat_requests(Standin& s) {
  std::vector<boost::json::object> out;
  auto log = s.log();  // the loop below must not outlive it
  for (const auto& r : log.at("requests").as_array())
    if (r.as_object().at("target").as_string() == "/v1/chat/completions")
      out.push_back(r.as_object());
  return out;
}

std::string header(const boost::json::object& req, std::string_view name) {
  for (const auto& h : req.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (pair[0].as_string() == name) return std::string(pair[1].as_string());
  }
  return "<none>";
}

TEST(StreamChat, PublishesTheWholeTextSoFarThenTheFinalText) {
  // The answer's line breaks travel as JSON escapes inside the payload, so they must come back as
  // text and not cut the stream into extra lines.
  const std::string answer =
      "Use a hash map.\n\n```python\nseen = {}\n```\n\n```mermaid\nflowchart LR\n  A --> B\n```";
  Standin standin(with_script(boost::json::serialize(boost::json::object{
      {"chat", boost::json::array{boost::json::object{{"content", answer}}}}})));
  ScopedEnv model("OPENAI_CHAT_MODEL", "gpt-test");
  auto bus = event::NewBus();
  auto sub = bus->Suggestions(1024);
  ASSERT_FALSE(streamChat(Context::background(), "sys", "usr <q>", *bus));

  auto events = drain(sub);
  // Two partial events and the final one at the least; fewer would mean the answer arrived in one
  // lump and the growth check below proved nothing.
  ASSERT_GE(events.size(), 3u);
  std::string prev;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i].Delta);
    EXPECT_FALSE(events[i].Text.empty());  // the role-only first piece published nothing
    // Each partial must extend the one before and be strictly longer, which rules out bare
    // increments as well as repeated events.
    EXPECT_TRUE(events[i].Text.starts_with(prev) && events[i].Text.size() > prev.size());
    prev = events[i].Text;
  }
  EXPECT_EQ(events.back(), (event::Suggestion{answer, false}));
  // The last partial already carries the full answer; the final event repeats it with Delta false.
  EXPECT_EQ(events[events.size() - 2].Text, answer);

  auto reqs = chat_requests(standin);
  ASSERT_EQ(reqs.size(), 1u);
  // The expected body comes from the same builder, so this checks the model, texts and stream flag
  // passed to it, not the layout of the JSON.
  EXPECT_EQ(reqs[0].at("body").as_string(), chatRequestBody("gpt-test", "sys", "usr <q>", true));
  EXPECT_EQ(header(reqs[0], "Accept"), "text/event-stream");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].at("authorization_ok").as_bool());
}

TEST(StreamChat, LineRules) {
  const std::string piece = R"(data: {"choices":[{"delta":{"content":"Hi"}}]})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<event::Suggestion> want;
    std::string err;  // prefix; empty for none
  };
  // Without its space "data:[DONE]" is ignored, so the piece after it still counts. After a proper
  // [DONE] the second piece must be lost, or the text would read "HiHi". An answer without text
  // gives no final event either. The line of 70,000 x's passes the 65,536 limit and is an error,
  // yet the "Hi" before it still goes out as final.
  const Case cases[] = {
      {"no space after the colon is no data line",
       {"data:[DONE]", piece, ": comment", "event: x", "data: not json", ""},
       {{"Hi", true}, {"Hi", false}},
       ""},
      {"[DONE] ends the reading",
       {piece, "data: [DONE]", piece},
       {{"Hi", true}, {"Hi", false}},
       ""},
      {"no content, no event", {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})"}, {}, ""},
      {"a line over 64 KiB",
       {piece, "data: " + std::string(70000, 'x'), piece},
       {{"Hi", true}, {"Hi", false}},
       "read stream: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    boost::json::array lines;
    for (const auto& l : c.lines) lines.emplace_back(l);
    Standin standin(with_script(boost::json::serialize(
        boost::json::object{{"chat", boost::json::array{boost::json::object{{"lines", lines}}}}})));
    auto bus = event::NewBus();
    auto sub = bus->Suggestions(64);
    Error err = streamChat(Context::background(), "s", "u", *bus);
    // With no expected error this compares two empty strings and always passes; the next check is
    // the one that catches an unexpected error.
    EXPECT_EQ(err.message().substr(0, c.err.size()), c.err) << c.name;
    EXPECT_EQ(bool(err), !c.err.empty()) << c.name;
    EXPECT_EQ(drain(sub), c.want) << c.name;
  }
}

TEST(StreamChat, StatusErrorsAndDefaultModel) {
  // The script entries are used up one per request, in order: the first call gets the 429, the
  // second the 503.
  Standin standin(
      with_script(R"({"chat":[{"status":429,"message":"Slow down"},{"status":503,"body":""}]})"));
  // An empty variable must act like an unset one and give "gpt-4o".
  ScopedEnv model("OPENAI_CHAT_MODEL", "");
  auto bus = event::NewBus();
  auto sub = bus->Suggestions(8);
  Error err = streamChat(Context::background(), "s", "u", *bus);
  EXPECT_TRUE(err.message().starts_with("openai 429: {")) << err.message();
  EXPECT_NE(err.message().find("Slow down"), std::string::npos);
  // An empty body still leaves the colon and space behind the status.
  EXPECT_EQ(streamChat(Context::background(), "s", "u", *bus).message(), "openai 503: ");
  // Covers both calls: a status error returns before stream.finish, so not even an empty final
  // event is published.
  EXPECT_TRUE(drain(sub).empty());
  auto reqs = chat_requests(standin);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].at("body").as_string().find(R"("model":"gpt-4o")"), std::string::npos);

  // The key is read at every request, and an empty one still goes out.
  ScopedEnv key("OPENAI_API_KEY", "");
  EXPECT_TRUE(
      streamChat(Context::background(), "s", "u", *bus).message().starts_with("openai 401: "));
  // "Bearer " with nothing behind it; the header reader drops the trailing space.
  EXPECT_EQ(header(chat_requests(standin).back(), "Authorization"), "Bearer");
}

TEST(StreamChat, DeadlineWhileWaitingSendsTheTextSoFar) {
  // After the two pieces the connection stays open without a [DONE], so only the deadline can end
  // the call.
  Standin standin(with_script(R"({"chat":[{"pieces":["Part ","one"],"hang":true}]})"));
  auto bus = event::NewBus();
  auto sub = bus->Suggestions(8);
  auto [ctx, cancel] = Context::background().with_timeout(1500ms);
  Error err = streamChat(ctx, "s", "u", *bus);
  // The call reports an error and still publishes a final text: finish gets the read error, but
  // sends "Part " + "one" before handing it back.
  EXPECT_TRUE(err);
  EXPECT_TRUE(ctx.done());
  auto events = drain(sub);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (event::Suggestion{"Part one", false}));
}

TEST(CompleteChat, Answers) {
  // One entry for each of the four calls below, in order: text with space around it, an empty
  // choice list with text behind the JSON, a page that is not JSON, and a failed status.
  Standin standin(with_script(
      R"({"chat":[{"content":"  \n Say this. \n"},{"body":"{\"choices\":[]} trailing"},)"
      R"({"body":"<html>oops</html>"},{"status":500}]})"));
  auto ctx = Context::background();
  auto a = completeChat(ctx, "s", "u");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "Say this.");
  auto reqs = chat_requests(standin);
  EXPECT_EQ(reqs[0].at("body").as_string(), chatRequestBody("gpt-4o", "s", "u", false));
  EXPECT_EQ(header(reqs[0], "Accept"), "application/json");

  // Only the first JSON value is read, so " trailing" does no harm, and an empty choice list is an
  // empty answer, not an error.
  auto none = completeChat(ctx, "s", "u");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // The status is 200 here, so the failure comes from decoding: "<" cannot start a JSON value.
  EXPECT_FALSE(completeChat(ctx, "s", "u"));
  auto failed = completeChat(ctx, "s", "u");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("openai 500: {"));
}

// An answer that breaks off on the way is read from the bytes that arrived: an error status
// reports them, a value that arrived whole is the answer, the rest fails to decode.
TEST(CompleteChat, BodyCutShortIsReadFromWhatArrived) {
  const std::string whole = R"({"choices":[{"message":{"content":" Arrived whole. "}}]})";
  // Cut after 19 bytes, the 503 body is just "upstream overloaded". The 64 spaces make the second
  // body longer than its JSON, so the cut falls right behind a complete value. The third stops
  // after 20 bytes, inside the key "message", and cannot be decoded.
  boost::json::array script{
      boost::json::object{
          {"status", 503}, {"body", "upstream overloaded, try later"}, {"cut_after", 19}},
      boost::json::object{{"body", whole + std::string(64, ' ')},
                          {"cut_after", static_cast<int64_t>(whole.size())}},
      boost::json::object{{"body", whole}, {"cut_after", 20}},
  };
  Standin standin(
      with_script(boost::json::serialize(boost::json::object{{"chat", std::move(script)}})));
  auto ctx = Context::background();
  auto status = completeChat(ctx, "s", "u");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "openai 503: upstream overloaded");
  auto answer = completeChat(ctx, "s", "u");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Arrived whole.");
  auto broken = completeChat(ctx, "s", "u");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode answer: ")) << broken.error().message();

  // The streamed request's error status is read the same way.
  standin.set_script(R"({"chat":[{"status":500,"body":"partial error text","cut_after":7}]})");
  auto bus = event::NewBus();
  // Seven bytes of the body arrive, which is exactly "partial".
  EXPECT_EQ(streamChat(ctx, "s", "u", *bus).message(), "openai 500: partial");
}

// A question heard with a résumé ingested: the request carries the nearest passages.
TEST(Suggestion, CarriesTheNearestResumePassages) {
  Standin standin;
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/chatrag.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Set before the store is created, so that anything it keeps under HOME starts out empty and
  // goes away with the directory.
  ScopedEnv home("HOME", dir);
  auto store = rag::NewStore(Context::background());
  ASSERT_TRUE(store) << store.error().message();
  auto ctx = Context::background();
  ASSERT_FALSE((*store)->Ingest(ctx, "Built a Kafka pipeline for payments at Acme", "resume"));
  ASSERT_FALSE((*store)->Ingest(ctx, "Enjoys hiking and photography", "hobbies"));

  auto manager = NewManager(*store);
  auto bus = event::NewBus();
  auto sub = bus->Suggestions(1024);
  // The mark makes this an interviewer's line; its words overlap with the first passage and not
  // with the second.
  std::string transcript =
      std::string(kInterviewerMark) + " Tell me about your Kafka pipeline work";
  ASSERT_FALSE(manager->streamSuggestion(ctx, transcript, "", "Go", "English", *bus));
  EXPECT_FALSE(drain(sub).empty());

  auto reqs = chat_requests(standin);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& messages = reqs[0].at("json").at("messages").as_array();
  // Index 1 is the user message, which follows the system message and is where the passages are
  // placed.
  std::string user(messages[1].at("content").as_string());
  EXPECT_NE(
      user.find("## Relevant Career History\n[1] (source: resume)\nBuilt a Kafka pipeline for "
                "payments at Acme\n\n[2] (source: hobbies)\nEnjoys hiking and "
                "photography\n\n\n\n## Task"),
      std::string::npos)
      << user;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvin::context
