#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/env.hpp"

namespace quorvin::proc {
namespace {

using namespace std::chrono_literals;

Outcome sh(const std::string& script, std::string input = "", bool merge = false,
           const Context& ctx = Context::background()) {
  return run(ctx, Job{{"/bin/sh", "-c", script}, std::move(input), merge});
}

namespace fs = std::filesystem;

// A private folder with one executable and one plain file in it.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvin-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "prog") << "#!/bin/sh\n";
    fs::permissions(dir_ / "prog", fs::perms::owner_all);
    std::ofstream(dir_ / "plain") << "not a program\n";
    fs::create_directory(dir_ / "sub");
    fs::permissions(dir_ / "sub", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(Programs, FindExecutableSearchesThePathForExecutableFilesOnly) {
  struct Case {
    std::string name, path, want;
  };
  const std::string d = dir_.string();
  const Case cases[] = {
      {"prog", "/nonexistent:" + d, at("prog")},
      {"prog", d + ":/bin", at("prog")},
      {"plain", d, "\"plain\": executable file not found in $PATH"},
      {"sub", d, "\"sub\": executable file not found in $PATH"},
      {"prog", "", "\"prog\": executable file not found in $PATH"},
      {at("prog"), "", at("prog")},
      {at("plain"), d, "\"" + at("plain") + "\": not an executable file"},
      {at("sub"), d, "\"" + at("sub") + "\": not an executable file"},
  };
  for (const auto& c : cases) {
    auto got = find_executable(c.name, c.path);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name << " in " << c.path;
  }
  // An empty entry is the current folder.
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto here = find_executable("prog", "/nonexistent::/bin");
  fs::current_path(cwd);
  EXPECT_EQ(here ? *here : here.error().message(), "./prog");
}

// Everything a pipe holds until its writers are gone.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  return out;
}

TEST_F(Programs, ChildStartsWithDefaultSignalsAndTheGivenStreams) {
  // As the engine does: SIGPIPE ignored, SIGTERM blocked.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  // Runs `argv` with the given environment and standard output on a pipe; its output.
  auto output_of = [](const std::string& path, const Argv& argv,
                      const std::vector<std::string>& env) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto child = Child::start(Context::background(), path, argv, env, {.out = fds[1]});
    ::close(fds[1]);
    EXPECT_TRUE(child) << child.error().message();
    std::string out = read_all(fds[0]);
    ::close(fds[0]);
    if (child) {
      EXPECT_EQ(child->wait(), 0);
      EXPECT_FALSE(child->killed_by_context());
    }
    return out;
  };
  // The program reads its own status (a shell would show its own mask of the moment).
  std::string sig =
      output_of("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {});
  // Standard input is the null device (wc counts 0 bytes); standard error goes nowhere.
  std::string streams =
      output_of("/bin/sh", {"sh", "-c", "wc -c; echo hidden >&2; echo \"$PROBE\""},
                {"PROBE=from env", "PATH=/usr/bin:/bin"});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(sig.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked, &ignored), 2)
      << sig;
  // Signals 1 to 31 (bits 0 to 30). glibc's posix_spawn itself leaves its two internal signals
  // (32 and 33) ignored in every child.
  EXPECT_EQ(blocked & 0x7fffffffull, 0u) << sig;
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << sig;
  EXPECT_EQ(streams, "0\nfrom env\n");
}

TEST_F(Programs, ChildIsKilledWhenItsContextEndsAndAlwaysReaped) {
  auto [ctx, cancel] = Context::background().with_cancel();
  auto child = Child::start(ctx, "/bin/sleep", {"sleep", "30"}, {}, {});
  ASSERT_TRUE(child) << child.error().message();
  pid_t pid = child->pid();
  std::thread end([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  int status = child->wait();
  end.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status_text(status);
  EXPECT_EQ(status_text(status), "signal: killed");
  EXPECT_TRUE(child->killed_by_context());
  // A zombie would still accept signal 0: ESRCH shows it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // Dropped while it runs: killed and reaped all the same.
  {
    auto other = Child::start(Context::background(), "/bin/sleep", {"sleep", "30"}, {}, {});
    ASSERT_TRUE(other);
    pid = other->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  auto bad = Child::start(Context::background(), at("plain"), {"plain"}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "fork/exec " + at("plain") + ": Permission denied");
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

  r = run(Context::background(), Job{{"no-such-program-here"}, "", false});
  EXPECT_EQ(r.error.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Run, UsesTheEngineEnvironmentAndItsPath) {
  ASSERT_TRUE(env::set("QUORVIN_PROCESS_PROBE", "seen"));
  auto r = sh("echo \"$QUORVIN_PROCESS_PROBE\"");
  EXPECT_EQ(r.out, "seen\n");

  std::string path = env::get("PATH");
  ASSERT_TRUE(env::set("PATH", "/nonexistent"));
  r = run(Context::background(), Job{{"sh", "-c", "true"}, "", false});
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
}  // namespace quorvin::proc
