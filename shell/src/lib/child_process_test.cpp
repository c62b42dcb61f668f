#include "lib/child_process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <functional>

#include "framework/process.hpp"
#include "shell/standins.hpp"

namespace parlavox {
namespace {

TEST(RunAndWait, CapturesStandardOutputOnly) {
  // Standard input is empty, and a flood on standard error does not stall the output.
  auto r = run_and_wait("/bin/sh", {"-c",
                                    "head -c 200000 /dev/zero >&2; read x || echo no-input; "
                                    "printf 'a\\0b'"});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.succeeded);
  EXPECT_EQ(r.out, std::string("no-input\na\0b", 12));
}

TEST(RunAndWait, SuccessMeansExitCodeZero) {
  EXPECT_FALSE(run_and_wait("/bin/sh", {"-c", "echo out; exit 1"}).succeeded);
  EXPECT_FALSE(run_and_wait("/bin/sh", {"-c", "kill -9 $$"}).succeeded);
  auto r = run_and_wait("no-such-program-here", {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, "No such file or directory");
}

TEST(StartProgram, DoesNotWait) {
  testing::TempDir dir;
  std::string done = dir / "done";
  auto err = start_program("/bin/sh", {"-c", "sleep 0.2; echo ok > '" + done + "'"});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(testing::read_file(done), "") << "answered before the program ended";
  EXPECT_EQ(testing::wait_for_lines(done, 1), "ok\n");
  EXPECT_EQ(start_program("no-such-program-here", {}), "No such file or directory");
}

// A signal set of /proc/PID/status ("SigIgn:\t0000000000001000"), without the two signals that
// the C library keeps for itself (32 and 33, below SIGRTMIN): they are not the program's own.
std::uint64_t signal_set(const std::string& status, const std::string& field) {
  auto at = status.find(field);
  if (at == std::string::npos) return ~std::uint64_t{0};
  std::uint64_t set = std::stoull(status.substr(at + field.size()), nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) set &= ~(std::uint64_t{1} << (sig - 1));
  return set;
}

// The shell ignores SIGPIPE, and a thread may block signals: every way the shell starts a program
// gives the program default dispositions and an empty mask all the same.
TEST(ChildSignals, EveryStarterResetsIgnoredAndBlockedSignals) {
  struct sigaction ignore {
  }, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  using Starter = std::function<bool(const std::string& script)>;
  const std::pair<const char*, Starter> starters[] = {
      {"fw::spawn",
       [](const std::string& sc) {
         return bool(fw::spawn({"/bin/sh", {"-c", sc}, {}}));
       }},
      {"fw::spawn_detached",
       [](const std::string& sc) {
         return bool(fw::spawn_detached("/bin/sh", {"-c", sc}));
       }},
      {"run_and_wait",
       [](const std::string& sc) {
         return run_and_wait("/bin/sh", {"-c", sc}).started;
       }},
      {"start_program",
       [](const std::string& sc) {
         return !start_program("/bin/sh", {"-c", sc});
       }},
  };
  testing::TempDir dir;
  for (const auto& [name, start] : starters) {
    std::string report = dir / name;
    ASSERT_TRUE(start("exec grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + report + "'"))
        << name;
    auto lines = testing::wait_for_lines(report, 2);
    EXPECT_EQ(signal_set(lines, "SigBlk:"), 0u) << name << "\n" << lines;
    EXPECT_EQ(signal_set(lines, "SigIgn:"), 0u) << name << "\n" << lines;
  }

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
}

}  // namespace
}  // namespace parlavox
