// Programs that whole-application tests and the performance report start: each with its own
// environment and its output in a log file, stopped by its pid. And what /proc says about them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// NAME=VALUE texts, starting from this process's environment.
class Environment {
 public:
  Environment();  // a copy of the current environment
  Environment& set(const std::string& name, const std::string& value);
  Environment& unset(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

class Process {
 public:
  // argv[0] is looked up on PATH; standard output and error go to `log_path` (appended), standard
  // input reads /dev/null; it runs in `cwd` when one is given. pid() is -1 when it could not
  // start.
  Process(const std::vector<std::string>& argv, const Environment& env, const std::string& log_path,
          const std::string& cwd = "");
  ~Process();  // stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `grace`; reaps it. Safe to repeat.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits for it to end on its own; its exit status, or nullopt when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool group_stopped_ = false;
};

// Runs a program to its end (at most `timeout`, then SIGKILL) and answers its standard output;
// nullopt when it could not start, was killed, or exited with a status other than 0.
std::optional<std::string> run_program(
    const std::vector<std::string>& argv, const Environment& env,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// From /proc: user plus system CPU time in seconds, resident and proportional set sizes in KiB
// (smaps_rollup), the short command name, and child processes (by parent pid).
double cpu_seconds(pid_t pid);
struct Memory {
  long rss_kb = -1;
  long pss_kb = -1;
};
Memory memory_of(pid_t pid);
std::string command_name(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);

void sleep_ms(int ms);

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Polls `ok` every 20 ms until it holds or `timeout` passes; answers the last result.
template <typename F>
bool wait_until(F&& ok, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    sleep_ms(20);
  }
}

// Milliseconds on the system's monotonic clock (the clock the OpenAI stand-in stamps with).
double monotonic_ms();

}  // namespace testsupport
