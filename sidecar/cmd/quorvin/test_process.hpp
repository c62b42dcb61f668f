// The real quorvin program, started as the shell starts it, for process-level tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "localclient.hpp"

extern char** environ;

namespace quorvin::testing_support {

using namespace std::chrono_literals;
using testsupport::request;

// A missing file reads as "", so log() and err() can be called before the engine has written
// anything.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Owns one engine process and its temporary folder. The destructor kills the process if it still
// runs and deletes the folder, so logs must be read before then.
class Quorvin {
 public:
  // Starts quorvin with a private HOME and no OpenAI key; `extra_env` entries are NAME=VALUE.
  // `prepare` runs before the start with the test folder and the home folder; the engine's
  // working folder is <test folder>/work.
  explicit Quorvin(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                   std::function<void(const std::string&, const std::string&)> prepare = {}) {
    char tmpl[] = "/tmp/quorvin-test-XXXXXX";
    dir = mkdtemp(tmpl);
    home = dir + "/home";
    ::mkdir(home.c_str(), 0755);
    ::mkdir((dir + "/work").c_str(), 0755);
    if (prepare) prepare(dir, home);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Dropped so that the developer's own key never reaches the engine; a test that needs one
      // passes it in `extra_env`.
      if (kv.starts_with("HOME=") || kv.starts_with("OPENAI_API_KEY=")) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home);
    // Appended after the inherited variables. For a name present in both, getenv finds the
    // inherited value, so such a variable has to be changed in this process before the start.
    for (auto& kv : extra_env) env.push_back(kv);
    std::vector<char*> envp, argv;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string bin = QUORVIN_BIN;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    stderr_path = dir + "/stderr";
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With this working folder, "../.env" is the test folder's own file, where `prepare` can put
    // one.
    posix_spawn_file_actions_addchdir_np(&fa, (dir + "/work").c_str());
    posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Quorvin() {
    // After wait_exit has reaped the engine the pid is -1, and kill(-1) would signal every process
    // this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  bool wait_healthy(int port) {
    // 500 tries with 10 ms pauses: at least 5 s before giving up.
    for (int i = 0; i < 500; ++i) {
      if (request(port, "GET", "/health").status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Exit status, or -1 when it has not ended within `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // An end by signal is told apart as in a shell: SIGKILL gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // The pid is kept, so the destructor still ends the engine.
    return -1;
  }
  std::string log() const { return slurp(home + "/.parlavox/sidecar.log"); }
  std::string err() const { return slurp(stderr_path); }

  pid_t pid = -1;
  std::string dir, home, stderr_path;
};

}  // namespace quorvin::testing_support
