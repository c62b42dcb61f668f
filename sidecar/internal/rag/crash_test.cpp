// The store file under kill -9: whenever the writer dies, knowledge.json is a whole file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "rag/internal.hpp"

namespace quorvin::rag {
namespace {

TEST(StoreCrash, KilledWriterNeverLeavesAHalfFile) {
  char tmpl[] = "/tmp/ragcrash.XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::string path = (dir / "knowledge.json").string();
  std::mt19937 rng(1);
  std::size_t largest = 0;
  for (int round = 0; round < 20; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child's standard output becomes the pipe; _exit ends a child whose exec failed without
    // running the test program's exit handlers.
    if (pid == 0) {
      dup2(out[1], 1);
      execl(INGEST_LOOP, INGEST_LOOP, path.c_str(), nullptr);
      _exit(127);
    }
    // With the parent's write end closed, a writer that dies early makes the read below return 0
    // instead of blocking.
    close(out[1]);
    char buf[6] = {};
    // The six bytes are "ready" and its newline, sent after the first ingest, so the file exists
    // before the kill.
    ASSERT_EQ(read(out[0], buf, 6), 6) << "the writer did not start";
    close(out[0]);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution(5, 60)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A writer that had exited by itself would not report a signal, so the kill did end a running
    // one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto rows = decodeRows(ss.str());
    ASSERT_TRUE(rows) << "round " << round << ": " << rows.error().message();
    ASSERT_FALSE(rows->empty());
    for (const auto& r : *rows) ASSERT_EQ(r.Embedding.size(), 2048u);
    largest = std::max(largest, ss.str().size());
  }
  EXPECT_GT(largest, 50000u);  // the writer got far enough to write sizeable files
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvin::rag
