// The Linux profile's audio report against a real, private PulseAudio server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "lib/audio_tools.hpp"
#include "lib/child_process.hpp"
#include "shell/standins.hpp"

// Passed to posix_spawn below, so the server inherits the variables set by the ScopedEnv objects.
extern char** environ;

namespace parlavox {
namespace {

using testing::ScopedEnv;

// Walks one server through three states: not running, running without an output, and running with
// one.
TEST(AudioToolsPulse, MonitorSourceMeansConfigured) {
  if (!std::filesystem::exists("/usr/bin/pulseaudio") || !std::filesystem::exists("/usr/bin/pactl"))
    GTEST_SKIP() << "PulseAudio is not installed";
  testing::TempDir dir;
  std::string run = dir / "run";
  ::mkdir(run.c_str(), 0700);
  ScopedEnv home("HOME", dir.path());
  ScopedEnv runtime("XDG_RUNTIME_DIR", run);
  // A named server: pactl then never starts one of its own.
  ScopedEnv server("PULSE_SERVER", "unix:" + run + "/pulse/native");

  // This error shows that pactl itself started and then failed; a missing program would give a
  // different text.
  EXPECT_EQ(check_midi_device(linux_profile()).error(), "Failed to query audio devices")
      << "no server running";

  // The -n option skips the default start-up script, so no output exists at first. Staying in the
  // foreground keeps the spawned pid that of the server.
  std::vector<std::string> args = {"pulseaudio",      "-n",
                                   "--daemonize=no",  "--exit-idle-time=-1",
                                   "--disallow-exit", "--load=module-native-protocol-unix"};
  // The pointers refer to the strings in args, which must stay unchanged until the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "pulse.log").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/pulseaudio", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Stops and reaps the server even when an ASSERT leaves the test early. Being declared after
  // dir, it runs before the folder is removed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  bool up = false;
  // Up to 500 tries with 10 ms between them, so about five seconds plus the time pactl takes.
  for (int i = 0; i < 500 && !up; ++i) {
    up = run_and_wait("pactl", {"info"}).succeeded;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << testing::read_file(dir / "pulse.log");

  EXPECT_EQ(check_midi_device(linux_profile()).word(), "blackhole_not_loaded") << "no output yet";
  ASSERT_TRUE(run_and_wait("pactl", {"load-module", "module-null-sink", "sink_name=parlavox_test"})
                  .succeeded);
  // The null sink brings a source named parlavox_test.monitor, which contains both texts the
  // profile looks for.
  EXPECT_EQ(check_midi_device(linux_profile()).word(), "configured");
}

}  // namespace
}  // namespace parlavox
