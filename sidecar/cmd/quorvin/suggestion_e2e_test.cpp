// The real quorvin program against the local stand-in of the OpenAI services: a question heard
// (the debug feeder's first) becomes a streamed suggestion at every page, built with the
// nearest résumé passages; the store file survives kill -9 and a corrupt one is replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "localclient.hpp"
#include "testsupport/standin.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using parlavox::testing::Standin;
using parlavox::testing::StandinOptions;
namespace json = boost::json;

// A file that does not exist reads as "", which the kill test takes as nothing stored yet.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// quorvin --debug with a private HOME, talking to the stand-in that this process points at.
class Engine {
 public:
  // The environment is copied here, so a Standin must be constructed before the Engine for the
  // child to see its settings. The constructor returns once /health answers 200, or after 500
  // tries without reporting a failure; the test's own requests then show it.
  explicit Engine(const std::string& home) : home_(home) {
    port = testsupport::free_port();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // HOME is left out and added anew, since getenv would find the first of two entries.
      if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home);
    std::vector<char*> envp;
    // These point into the strings of `env`, which must stay unchanged until the spawn.
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string bin = QUORVIN_BIN, port_text = std::to_string(port);
    std::vector<char*> argv = {bin.data(), const_cast<char*>("--debug"),
                               const_cast<char*>("--port"), port_text.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both outputs are dropped; the tests read sidecar.log in the private home instead.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && testsupport::request(port, "GET", "/health").status != 200; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Engine() { kill(); }
  // SIGKILL gives the engine no chance to tidy up. The wait returns when the process is gone, so
  // nothing writes to the home folder afterwards, and the pid of -1 makes the destructor's second
  // call do nothing.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string log() const { return slurp(home_ + "/.parlavox/sidecar.log"); }
  // The source goes into the query string without escaping, so it must be a plain word.
  int ingest(const std::string& text, const std::string& source) {
    return testsupport::request(port, "POST", "/ingest?source=" + source, {}, text).status;
  }

  int port = 0;
  pid_t pid = -1;

 private:
  std::string home_;
};

// Each test gets an empty home folder. Engines are locals of the test body, so they have ended
// before TearDown removes the folder.
class SuggestionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/suggest-e2e-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string store_file() const { return home_ + "/.parlavox/knowledge.json"; }
  std::string home_;
};

TEST_F(SuggestionE2E, HeardQuestionStreamsToEveryPageWithTheNearestPassages) {
  const std::string answer =
      "I'm a backend engineer.\n\n```python\nprint('hi')\n```\n\n```mermaid\nflowchart LR\n  A --> "
      "B\n```";
  StandinOptions o;
  o.script = json::serialize(
      json::object{{"chat", json::array{json::object{{"content", answer}, {"delay_ms", 10}}}}});
  Standin standin(o);
  Engine engine(home_);
  // Both texts are stored before the first question comes, so that its prompt can quote them.
  ASSERT_EQ(engine.ingest("About me: backend engineer, ten years of Go and Kafka.", "resume"), 204);
  ASSERT_EQ(engine.ingest("Sourdough baking and trail running.", "hobbies"), 204);
  // Both pages connect before the question; the second one's frames wait in its socket while the
  // first is read.
  int pages[] = {testsupport::ws_connect(engine.port, "/ws", ""),
                 testsupport::ws_connect(engine.port, "/ws", "")};

  // The first sample question arrives after about four seconds.
  for (int fd : pages) {
    ASSERT_GE(fd, 0);
    std::vector<std::string> texts;
    auto until = std::chrono::steady_clock::now() + 15s;
    // Ends when the whole answer has come twice in a row, or after 15 s.
    while (std::chrono::steady_clock::now() < until &&
           !(texts.size() >= 2 && texts.back() == answer && texts[texts.size() - 2] == answer)) {
      // The one-second limit brings the loop back to its deadline when the page is silent.
      auto frame = testsupport::ws_read_text(fd, 1s);
      if (!frame) continue;
      auto v = json::parse(*frame).as_object();
      if (v.at("type").as_string() == "suggestion") texts.emplace_back(v.at("text").as_string());
    }
    // The loop stops at two whole answers, so a third frame shows that a partial text was streamed
    // before them.
    ASSERT_GE(texts.size(), 3u);
    // Every frame holds the whole text so far; the last two are the final piece and the end.
    for (std::size_t i = 1; i < texts.size(); ++i)
      EXPECT_TRUE(texts[i].starts_with(texts[i - 1])) << texts[i];
    EXPECT_EQ(texts.back(), answer);
    ::close(fd);
  }

  std::string user;
  auto log = standin.log();
  // Only the first chat request is examined, as later questions would bring a longer transcript.
  // Message 1 is the one that carries the transcript and the passages.
  for (const auto& r : log.at("requests").as_array()) {
    const auto& req = r.as_object();
    if (req.at("target").as_string() != "/v1/chat/completions") continue;
    user = req.at("json").at("messages").as_array()[1].at("content").as_string();
    break;
  }
  EXPECT_NE(
      user.find("## Live Transcript (last 20 lines)\n\xF0\x9F\x8E\x99 Tell me about yourself."),
      std::string::npos)
      << user;
  EXPECT_NE(
      user.find("## Relevant Career History\n[1] (source: resume)\nAbout me: backend engineer, "
                "ten years of Go and Kafka.\n\n[2] (source: hobbies)\n"),
      std::string::npos)
      << user;
}

TEST_F(SuggestionE2E, CorruptStoreFileIsLoggedAndReplaced) {
  Standin standin;
  std::filesystem::create_directories(home_ + "/.parlavox");
  // Cut off inside the first object, so it cannot parse. It must be in place before the engine
  // starts and loads it.
  std::ofstream(store_file()) << "[{\"id\":1,";
  Engine engine(home_);
  EXPECT_NE(engine.log().find("rag: could not load " + store_file() + " (starting fresh): "),
            std::string::npos)
      << engine.log();
  EXPECT_EQ(testsupport::request(engine.port, "GET", "/rag/status").body,
            R"({"resume":0,"total":0})");
  ASSERT_EQ(engine.ingest("Staff engineer at a payments company.", "resume"), 204);
  // Read straight after the 204, so an ingest has to reach the disk before it is answered. The id
  // of 1 shows that numbering began afresh.
  EXPECT_TRUE(slurp(store_file())
                  .starts_with(R"([{"id":1,"content":"Staff engineer at a payments company.",)"));
  EXPECT_EQ(testsupport::request(engine.port, "GET", "/rag/status").body,
            R"({"resume":1,"total":1})");
}

// All rounds share one home folder, so each new engine also has to load what the last kill left
// behind.
TEST_F(SuggestionE2E, KilledDuringIngestsTheStoreFileIsWhole) {
  Standin standin;
  std::string text;
  // About 26 kB of text, which makes each ingest long enough for a kill to land inside it.
  for (int i = 0; i < 3000; ++i) text += "word" + std::to_string(i) + " ";
  // The fixed seed repeats the same delays on every run.
  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    Engine engine(home_);
    std::atomic<bool> stop = false;
    std::thread feeder([&] {
      // The status is ignored because requests fail once the engine is killed.
      for (int i = 0; !stop; ++i) engine.ingest(text, "source" + std::to_string(i % 3));
    });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution(150, 600)(rng)));
    // The kill comes before `stop`, while the feeder is still sending; the other order could let
    // the last ingest finish first.
    engine.kill();
    stop = true;
    feeder.join();
    std::string bytes = slurp(store_file());
    if (bytes.empty()) continue;  // killed before the first ingest ended
    boost::system::error_code ec;
    auto v = json::parse(bytes, ec);
    ASSERT_FALSE(ec) << "round " << round << ": " << ec.message();
    ASSERT_TRUE(v.is_array());
  }
  // Rounds without a file are skipped above, so this makes sure that at least one ingest was
  // stored.
  EXPECT_FALSE(slurp(store_file()).empty());
}

}  // namespace
