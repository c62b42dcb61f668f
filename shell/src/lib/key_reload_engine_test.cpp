// The key's way from the settings writer to the real engine: the file the shell writes is the one
// the engine reads on the reload request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "lib/key_reload.hpp"
#include "lib/settings_writer.hpp"
#include "localclient.hpp"
#include "shell/standins.hpp"

extern char** environ;

namespace parlavox {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(KeyReloadWithEngine, SavedKeyReachesTheRunningEngine) {
  testing::TempDir dir;
  ScopedEnv home("HOME", dir / "home");
  ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
  int port = testsupport::free_port();
  ScopedEnv sidecar_port("SIDECAR_PORT", std::to_string(port));

  // Debug mode: the engine takes the key but starts no audio with it.
  std::string bin = QUORVIN_BIN, port_arg = std::to_string(port);
  std::vector<char*> argv = {bin.data(), const_cast<char*>("--port"), port_arg.data(),
                             const_cast<char*>("--debug"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir / "engine.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  bool healthy = false;
  for (int i = 0; i < 500 && !healthy; ++i) {
    healthy = testsupport::request(port, "GET", "/health").status == 200;
    if (!healthy) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(healthy) << testing::read_file(out);

  ASSERT_TRUE(save_openai_key("sk-test-reload").ok());
  auto r = recheck_sidecar();
  ASSERT_TRUE(r.ok()) << r.error();
  std::string log = testing::read_file(dir / "home/.parlavox/sidecar.log");
  EXPECT_NE(log.find("recheck: OPENAI_API_KEY loaded from env file"), std::string::npos) << log;
  EXPECT_EQ((log + testing::read_file(out)).find("sk-test-reload"), std::string::npos);
}

}  // namespace
}  // namespace parlavox
