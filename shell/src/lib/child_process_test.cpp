#include "lib/child_process.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace parlavox
