/*
 * Checks the rag store from its pure pieces up to the file it keeps: chunking, cosine distance,
 * decoding of rows and embedding replies, then ingesting, loading and searching through a fixture.
 * Embeddings come from local functions handed to the store, so a test decides which vectors come
 * back and which texts fail. Stores made within one test share a path, which lets a second store
 * load what the first wrote. An Error tests true when something went wrong, while a Result tests
 * true on success, so ASSERT_FALSE on load or Ingest asserts success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rag/internal.hpp"
#include "rag/store.hpp"

namespace quorvin::rag {
namespace {

namespace fs = std::filesystem;

// With the default separator words(180) is a prefix of words(201), so its size plus one, for the
// space, is the offset of "w181". The expected windows below are cut out this way.
std::string words(int n, const std::string& sep = " ") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? sep : "") + ("w" + std::to_string(i));
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // store opens it.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ChunkText, Windows) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  // Line breaks and indentation between the words show that a chunk keeps the text's own white
  // space instead of being joined anew.
  std::string lines = words(200, "\n  ");
  std::string long69(69, 'x');
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i ? " " : "") + long69;
  std::string first85;
  for (int i = 0; i < 85; ++i) first85 += (i ? " " : "") + long69;
  // 85 words of 69 bytes and 84 spaces make 5,949 bytes; one more word and its space would make
  // 6,019.
  ASSERT_EQ(first85.size(), 5949u);
  // An empty list means no chunk at all, while {""} means one chunk that is empty. In the 201-word
  // case the second window starts 180 words in, at w181, and so repeats w181 to w200.
  const Case cases[] = {
      {"200 words stay whole", lines, {lines}},
      {"201 words overlap by 20",
       words(201),
       {words(200), words(201).substr(words(180).size() + 1)}},
      {"6,999 bytes keep the first 85 words", hundred, {first85}},
      {"one 6,001-byte word", std::string(6001, 'a'), {""}},
      {"7,000 spaces", std::string(7000, ' '), {}},
      {"three spaces", "   ", {"   "}},
      {"empty", "", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunkText(c.text, 200), c.want) << c.name;

  // With 370 words the last window lies inside the one before it.
  auto chunks = chunkText(words(370), 200);
  // Windows start 180 words apart, at w1, w181 and w361, so the third holds just w361 to w370.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1], words(370).substr(words(180).size() + 1));
  EXPECT_EQ(chunks[2], words(370).substr(words(360).size() + 1));
}

TEST(CosineDistance, Cases) {
  using V = std::vector<float>;
  struct Case {
    V a, b;
    double want;
  };
  // Parallel vectors give 0, opposite ones 2 and perpendicular ones 1. A zero or empty vector has
  // no direction and must give 1, not NaN. In the last case the dot product is 24 and both lengths
  // are 5, hence 1 - 24/25.
  const Case cases[] = {
      {{1, 2}, {2, 4}, 0},
      {{1, 0}, {-3, 0}, 2},
      {{1, 0}, {0, 5}, 1},
      {{0, 0}, {1, 1}, 1},
      {{}, {}, 1},
      {{1, 1, 0}, {1, 1}, 0},
      {{1, 0, 9}, {0, 1}, 1},
      {{3, 4}, {4, 3}, 1 - 24.0 / 25},
  };
  for (const auto& c : cases) EXPECT_NEAR(cosineDistance(c.a, c.b), c.want, 1e-12);
}

TEST(StoreFile, DecodeRules) {
  // Keys match in whatever case, an unknown key is ignored, and an object without keys gives a
  // default Row.
  auto rows =
      decodeRows(R"([{"ID":7,"Content":"a","SOURCE":"s","embedding":[1,-0.5,1e-7],"x":1},{}])");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (Row{7, "a", "s", {1, -0.5f, 1e-7f}}));
  EXPECT_EQ((*rows)[1], Row{});

  // A zero stays zero however large its exponent, and 1e-400 underflows to zero. Only a value too
  // large for a float, such as 1e300 below, is an error.
  auto zeros = decodeRows(R"([{"embedding":[0e+3523,-0.0e999,1e-400]}])");
  ASSERT_TRUE(zeros);
  EXPECT_EQ((*zeros)[0].Embedding, (std::vector<float>{0, 0, 0}));

  auto none = decodeRows("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* bad : {R"({"id":1})", "[{\"id\":1}", "[1]", R"([{"id":1.5}])",
                          R"([{"embedding":[1e300]}])", R"([{"content":3}])", ""}) {
    EXPECT_FALSE(decodeRows(bad)) << bad;
  }
}

TEST(EmbedExchange, BodyAndAnswers) {
  EXPECT_EQ(embedRequestBody("m", "a<b\n"), R"({"model":"m","input":"a\u003cb\n"})");
  auto v = decodeEmbedResponse(R"({"data":[{"embedding":[0.5,2]},{"embedding":[9]}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{0.5f, 2}));
  struct Case {
    std::string body, err;
  };
  // An error object wins even when data is present, while a null error counts as none, leaving the
  // absent data to be reported.
  const Case cases[] = {
      {R"({"error":{"message":"Incorrect API key"}})", "embed: API error: Incorrect API key"},
      {R"({"error":{"message":"x"},"data":[{"embedding":[1]}]})", "embed: API error: x"},
      {R"({"data":[]})", "embed: empty response"},
      {R"({"error":null})", "embed: empty response"},
      {"<html>502 Bad Gateway</html>", "embed: decode: "},
      {R"({"data":[{"embedding":"x"}]})", "embed: decode: "},
  };
  for (const auto& c : cases) {
    auto r = decodeEmbedResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    // Comparing just the prefix leaves the parser's own wording after "embed: decode: " open.
    EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << c.body;
  }
}

// Deterministic vectors: a bag of words hashed into 64 slots, so that texts sharing words lie
// near each other.
Result<std::vector<float>> bag_of_words(const Context& ctx, const std::string& text) {
  if (ctx.done()) return ctx.err();
  std::vector<float> v(64, 0.0f);
  std::istringstream in(text);
  // Repeated words add up, and different words can share a slot because the hash is reduced modulo
  // 64.
  for (std::string w; in >> w;) v[std::hash<std::string>{}(w) % 64] += 1;
  return v;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/ragtest.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "knowledge.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Store make(EmbedFn fn = bag_of_words) { return Store(path_.string(), "m", std::move(fn)); }

  fs::path dir_, path_;
  Context ctx_ = Context::background();
};

TEST_F(StoreTest, FileBytesAndMode) {
  auto fixed = [](const Context&, const std::string& t) -> Result<std::vector<float>> {
    if (t.starts_with("a")) return std::vector<float>{0.0123f, -0.5f, 0, 1e-7f, 1.25e21f};
    return std::vector<float>{1};
  };
  Store s = make(fixed);
  ASSERT_FALSE(s.Ingest(ctx_, "a \"q\" <b> & \\ \t\x01 \xe2\x80\xa8 \xff", "resume"));
  ASSERT_FALSE(s.Ingest(ctx_, "zz", "notes"));
  EXPECT_EQ(read(path_),
            R"([{"id":1,"content":"a \"q\" \u003cb\u003e \u0026 \\ \t\u0001 \u2028 \ufffd",)"
            R"("source":"resume","embedding":[0.0123,-0.5,0,1e-7,1.25e+21]},)"
            R"({"id":2,"content":"zz","source":"notes","embedding":[1]}])");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));

  // What was written reads back as the same rows.
  Store again = make();
  ASSERT_FALSE(again.load());
  EXPECT_EQ(again.ChunkCount(""), 2);
}

TEST_F(StoreTest, ReingestReplacesItsSourceAndIdsOnlyGrow) {
  // The highest ID comes first in the file, so numbering that followed the last row or the row
  // count would be caught.
  write(path_, R"([{"id":41,"content":"old","source":"resume","embedding":[1]},)"
               R"({"id":3,"content":"keep","source":"notes","embedding":[1]}])");
  Store s = make();
  ASSERT_FALSE(s.load());
  ASSERT_FALSE(s.Ingest(ctx_, "new text", "resume"));
  ASSERT_FALSE(s.Ingest(ctx_, "other", "extra"));
  ASSERT_FALSE(s.Ingest(ctx_, words(201), "resume"));
  auto rows = decodeRows(read(path_));
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& r : *rows) got.emplace_back(r.ID, r.Source);
  // "new text" took 42 in place of 41 and "other" took 43; the two windows of 201 words then took
  // 44 and 45. ID 42 is gone and is not given out again.
  EXPECT_EQ(got, (decltype(got){{3, "notes"}, {43, "extra"}, {44, "resume"}, {45, "resume"}}));
  EXPECT_EQ(s.ChunkCount("resume"), 2);
  EXPECT_EQ(s.ChunkCount("Resume"), 0);
  EXPECT_EQ(s.ChunkCount(""), 4);
}

TEST_F(StoreTest, FailedChunksAreSkippedAndAllFailingChangesNothing) {
  Error down("service down");
  auto flaky = [&](const Context& c, const std::string& t) -> Result<std::vector<float>> {
    // Only the second window of words(201) contains "w201", so the first is still stored.
    if (t.find("w201") != std::string::npos || t.starts_with("bad")) return down;
    return bag_of_words(c, t);
  };
  Store s = make(flaky);
  ASSERT_FALSE(s.Ingest(ctx_, words(201), "resume"));  // second window fails
  EXPECT_EQ(s.ChunkCount("resume"), 1);
  std::string before = read(path_);

  Error err = s.Ingest(ctx_, "bad input", "resume");
  EXPECT_EQ(err.message(), "rag: all 1 chunk(s) failed to embed");
  // 7,000 spaces produce no chunks, which must count as a failure too, or the source's existing
  // rows would be replaced by nothing.
  EXPECT_EQ(s.Ingest(ctx_, std::string(7000, ' '), "resume").message(),
            "rag: all 0 chunk(s) failed to embed");
  EXPECT_EQ(s.ChunkCount("resume"), 1);
  EXPECT_EQ(read(path_), before);
}

TEST_F(StoreTest, CorruptFileStartsEmptyAndIsReplaced) {
  // The third is binary junk, NULs included, behind a start that parses (as when a crash
  // leaves a zero-filled tail); the last an empty file.
  for (const std::string& bad : std::vector<std::string>{
           "{\"id\":1}", "[{\"id\":1,", std::string("[]\0\0\x01\xfe\xff", 7), ""}) {
    // The junk case passes its length, 7, because a plain C string would stop at the first NUL and
    // leave "[]", which parses.
    write(path_, bad);
    Store s = make();
    EXPECT_TRUE(s.load()) << testing::PrintToString(bad);
    EXPECT_EQ(s.ChunkCount(""), 0);
    ASSERT_FALSE(s.Ingest(ctx_, "fresh", "resume"));
    auto rows = decodeRows(read(path_));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // No row of the bad file survives, so numbering starts again at 1.
    EXPECT_EQ((*rows)[0].ID, 1);
  }
  write(path_, "null");
  Store s = make();
  EXPECT_FALSE(s.load());
  EXPECT_EQ(s.ChunkCount(""), 0);
}

TEST_F(StoreTest, SearchRanksNearestFirst) {
  Store s = make();
  auto empty = s.Search(ctx_, "anything", 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(s.Ingest(ctx_, "kubernetes clusters at scale", "a"));
  ASSERT_FALSE(s.Ingest(ctx_, "baking sourdough bread", "b"));
  ASSERT_FALSE(s.Ingest(ctx_, "managed a team of five", "c"));
  ASSERT_FALSE(s.Ingest(ctx_, "postgres replication", "d"));
  auto docs = s.Search(ctx_, "sourdough bread recipe", 0);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 3u);
  // The query and this text have three words each and share two, so barring slot collisions the
  // distance is 1 - 2/3; the others share none and lie at 1.
  EXPECT_EQ((*docs)[0].Source, "b");
  EXPECT_EQ((*docs)[0].Content, "baking sourdough bread");
  EXPECT_LE((*docs)[0].Distance, (*docs)[1].Distance);
  EXPECT_LE((*docs)[1].Distance, (*docs)[2].Distance);
  // A limit of zero or less falls back to 3 results, and a limit of 10 yields just the 4 stored
  // rows.
  EXPECT_EQ(s.Search(ctx_, "x", -2)->size(), 3u);
  EXPECT_EQ(s.Search(ctx_, "x", 10)->size(), 4u);

  // The query is embedded even for an empty store, so its failure shows.
  Error no_key("OPENAI_API_KEY not set");
  Store keyless = make(
      [&](const Context&, const std::string&) -> Result<std::vector<float>> { return no_key; });
  auto r = keyless.Search(ctx_, "q", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rag: embed query: OPENAI_API_KEY not set");
  // The added prefix must not hide the cause: `is` still finds the original error.
  EXPECT_TRUE(r.error().is(no_key));
}

}  // namespace
}  // namespace quorvin::rag
