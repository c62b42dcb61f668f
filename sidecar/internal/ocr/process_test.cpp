#include "ocr/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/env.hpp"

namespace quorvin::ocr {
namespace {

using namespace std::chrono_literals;

Outcome sh(const std::string& script, std::string input = "", bool merge = false,
           const Context& ctx = Context::background()) {
  return run(ctx, Command{{"/bin/sh", "-c", script}, std::move(input), merge});
}

TEST(Run, FeedsInputAndCollectsBothStreams) {
  std::string big(3 << 20, 'x');  // far beyond any pipe or socket buffer
  big[12345] = '\n';
  auto r = sh("cat; echo done >&2", big);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "done\n");

  r = sh("echo one; echo two >&2; echo three", "", true);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
}

TEST(Run, ReportsHowTheProgramEnded) {
  auto r = sh("echo partial; echo why >&2; exit 3");
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "why\n");

  // Stopping early leaves the rest of the input unsent and the engine unharmed.
  r = sh("exit 0", std::string(4 << 20, 'y'));
  EXPECT_FALSE(r.error) << r.error.message();

  r = sh("kill -TERM $$");
  EXPECT_EQ(r.error.message(), "signal: terminated");

  r = run(Context::background(), Command{{"no-such-program-here"}, "", false});
  EXPECT_EQ(r.error.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Run, UsesTheEngineEnvironmentAndItsPath) {
  ASSERT_TRUE(env::set("QUORVIN_PROCESS_PROBE", "seen"));
  auto r = sh("echo \"$QUORVIN_PROCESS_PROBE\"");
  EXPECT_EQ(r.out, "seen\n");

  std::string path = env::get("PATH");
  ASSERT_TRUE(env::set("PATH", "/nonexistent"));
  r = run(Context::background(), Command{{"sh", "-c", "true"}, "", false});
  ASSERT_TRUE(env::set("PATH", path));
  EXPECT_EQ(r.error.message(), "exec: \"sh\": executable file not found in $PATH");
}

TEST(Run, KillsAndReapsTheProgramWhenTheLimitPasses) {
  auto [ctx, cancel] = Context::background().with_timeout(300ms);
  // The shell prints its pid and becomes the sleeper.
  auto r = sh("echo $$; exec sleep 30", "", false, ctx);
  cancel();
  EXPECT_TRUE(r.error.is(ErrDeadlineExceeded()));
  EXPECT_EQ(r.error.message(), "signal: killed: context deadline exceeded");
  int pid = std::stoi(r.out);
  // A zombie would still accept signal 0: ESRCH shows it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A program that has closed its output is still held to the limit.
  auto [ctx2, cancel2] = Context::background().with_timeout(300ms);
  r = sh("exec >&- 2>&-; exec sleep 30", "", false, ctx2);
  cancel2();
  EXPECT_TRUE(r.error.is(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace quorvin::ocr
