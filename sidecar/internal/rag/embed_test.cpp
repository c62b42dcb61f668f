// The store against the local stand-in of the embeddings service, and its start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "rag/internal.hpp"
#include "rag/store.hpp"
#include "testsupport/standin.hpp"

namespace quorvin::rag {
namespace {

using parlavox::testing::ScopedEnv;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;

std::vector<boost::json::object> embed_requests(Standin& s) {
  std::vector<boost::json::object> out;
  auto log = s.log();  // the loop below must not outlive it
  for (const auto& r : log.at("requests").as_array())
    if (r.as_object().at("target").as_string() == "/v1/embeddings") out.push_back(r.as_object());
  return out;
}

class EmbedTest : public ::testing::Test {
 protected:
  // Each test gets its own HOME, so the store file lands in a temporary folder that TearDown
  // deletes.
  void SetUp() override {
    char tmpl[] = "/tmp/ragembed.XXXXXX";
    home_ = mkdtemp(tmpl);
    env_home_ = std::make_unique<ScopedEnv>("HOME", home_.string());
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
  // A pointer, because the guard can be built only once SetUp knows the folder.
  std::unique_ptr<ScopedEnv> env_home_;
  Context ctx_ = Context::background();
};

TEST_F(EmbedTest, RequestAndAnswers) {
  StandinOptions o;
  // One entry per call: the first is left empty and yields a normal vector, the second answers
  // with an HTML page and status 502.
  o.script = R"({"embeddings":[{},{"status":502,"body":"<html>Bad Gateway</html>"}]})";
  Standin standin(o);
  auto v = embed(ctx_, "text-embedding-3-small", "kafka <pipeline>");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 64u);
  auto reqs = embed_requests(standin);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("body").as_string(),
            embedRequestBody("text-embedding-3-small", "kafka <pipeline>"));
  EXPECT_TRUE(reqs[0].at("authorization_ok").as_bool());

  // The status is ignored, so the page reaches the JSON parser and fails there.
  auto html = embed(ctx_, "m", "x");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message().starts_with("embed: decode: ")) << html.error().message();

  {
    ScopedEnv wrong("OPENAI_API_KEY", "sk-wrong");
    auto refused = embed(ctx_, "m", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "embed: API error: Incorrect API key provided.");
  }
  {
    ScopedEnv none("OPENAI_API_KEY", "");
    // Clearing the log first means that the empty list below speaks for the keyless call alone:
    // `embed` returns before it sends anything.
    standin.reset_log();
    auto missing = embed(ctx_, "m", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "OPENAI_API_KEY not set");
    EXPECT_TRUE(embed_requests(standin).empty());
  }
}

// An answer that breaks off on the way is decoded from the bytes that arrived, whatever the
// status: a value that arrived whole counts, a broken one is a decoding failure.
TEST_F(EmbedTest, BodyCutShortIsDecodedFromWhatArrived) {
  // Both bodies get ten spaces after them and are cut at their own size: 35 of 45 bytes arrive for
  // the vector and 34 of 44 for the refusal, so the JSON is whole though the body is not.
  const std::string vector = R"({"data":[{"embedding":[0.5,0.25]}]})";
  const std::string refusal = R"({"error":{"message":"Overloaded"}})";
  boost::json::array script{
      boost::json::object{{"body", vector + "          "},
                          {"cut_after", static_cast<int64_t>(vector.size())}},
      boost::json::object{{"status", 503},
                          {"body", refusal + "          "},
                          {"cut_after", static_cast<int64_t>(refusal.size())}},
      boost::json::object{{"cut_after", 40}},
  };
  StandinOptions o;
  o.script = boost::json::serialize(boost::json::object{{"embeddings", std::move(script)}});
  Standin standin(o);
  auto v = embed(ctx_, "m", "x");
  ASSERT_TRUE(v) << v.error().message();
  // Both numbers are exact in binary, so plain equality holds.
  EXPECT_EQ(*v, (std::vector<float>{0.5f, 0.25f}));
  auto refused = embed(ctx_, "m", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "embed: API error: Overloaded");
  // Here 40 bytes of the usual answer arrive, which ends before its JSON does.
  auto broken = embed(ctx_, "m", "x");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("embed: decode: ")) << broken.error().message();
}

// Walks one folder through its states in order: no file, one ingest, an ingest that fails, a
// restart and a corrupt file. Each step relies on what the one before left on disk.
TEST_F(EmbedTest, NewStoreLogsAndKeepsWorking) {
  Standin standin;
  ScopedEnv model("OPENAI_EMBEDDING_MODEL", "embed-test");
  std::string path = (home_ / ".parlavox" / "knowledge.json").string();

  testing::internal::CaptureStderr();
  auto store = NewStore(ctx_);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_NE(log.find("[quorvin] rag: loaded 0 chunk(s) from " + path + "\n"), std::string::npos)
      << log;
  struct stat st {};
  // NewStore has created the folder through `storePath`, though the file itself comes only with
  // the first ingest.
  ASSERT_EQ(stat((home_ / ".parlavox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Ingest returns an Error, which is false on success.
  ASSERT_FALSE((*store)->Ingest(ctx_, "Led the payments team", "resume"));
  EXPECT_NE(embed_requests(standin).back().at("body").as_string().find(R"("model":"embed-test")"),
            std::string::npos);

  // Without a key every chunk fails and is logged; nothing changes.
  {
    ScopedEnv none("OPENAI_API_KEY", "");
    std::string two;
    // 201 words exceed the window of 200 by one. Windows start every 180 words, at 0 and 180,
    // which makes two chunks.
    for (int i = 0; i < 201; ++i) two += "w ";
    testing::internal::CaptureStderr();
    Error err = (*store)->Ingest(ctx_, two, "resume");
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), "rag: all 2 chunk(s) failed to embed");
    EXPECT_NE(log.find("rag: skipping chunk 1/2 (embed error): OPENAI_API_KEY not set\n"),
              std::string::npos);
    EXPECT_NE(log.find("rag: skipping chunk 2/2 (embed error): OPENAI_API_KEY not set\n"),
              std::string::npos);
    // `Ingest` returns before it removes the old rows when no chunk was embedded, so the earlier
    // row remains.
    EXPECT_EQ((*store)->ChunkCount("resume"), 1);
  }

  // A restart reads the file back.
  testing::internal::CaptureStderr();
  auto again = NewStore(ctx_);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("rag: loaded 1 chunk(s) from " + path), std::string::npos) << log;

  // A corrupt file is logged, the store starts empty and the next ingest replaces the file.
  std::ofstream(path) << "{\"not\":\"rows\"}";
  testing::internal::CaptureStderr();
  auto fresh = NewStore(ctx_);
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fresh);
  EXPECT_NE(log.find("rag: could not load " + path + " (starting fresh): "), std::string::npos)
      << log;
  EXPECT_EQ((*fresh)->ChunkCount(""), 0);
  // The failed load set the id counter back to 0, so the new row gets id 1, and saving replaces
  // the corrupt file whole.
  ASSERT_FALSE((*fresh)->Ingest(ctx_, "New text", "resume"));
  std::ifstream f(path);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(
      bytes.starts_with(R"([{"id":1,"content":"New text","source":"resume","embedding":[)"));
}

TEST_F(EmbedTest, UnusableHomeFailsStartUp) {
  // HOME names a plain file, so no folder can be made beneath it. Unlike an unreadable store file,
  // this makes NewStore itself fail.
  std::ofstream(home_ / "file") << "x";
  ScopedEnv home("HOME", (home_ / "file").string());
  auto store = NewStore(ctx_);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("rag: resolve store path: "))
      << store.error().message();
}

}  // namespace
}  // namespace quorvin::rag
