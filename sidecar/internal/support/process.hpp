// Child processes for the engine's outside programs (ffmpeg, the screenshot tool, tesseract).
// Every child starts with default signal handling and an empty signal mask, whatever the engine
// set for itself (it ignores SIGPIPE and blocks SIGINT and SIGTERM), is killed (SIGKILL) when its
// context ends, and is always reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::proc {

// The program's arguments, its name first.
using Argv = std::vector<std::string>;

// The path of the first executable regular file called `name` in the colon-separated `path`
// (an empty entry is the current folder). A name with a "/" is taken as it is, when it is one.
Result<std::string> find_executable(std::string_view name, std::string_view path);

// What a child's standard streams are: a descriptor of ours, or -1 for the null device.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

class Child {
 public:
  // Starts the program at `path` with `argv` and the environment `env` (NAME=VALUE texts).
  // The child is killed when `ctx` ends, until it has been reaped.
  static Result<Child> start(const Context& ctx, const std::string& path, const Argv& argv,
                             const std::vector<std::string>& env, Stdio io);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills and reaps a child that is still there

  pid_t pid() const { return pid_; }
  // Waits for the child to end, reaps it and returns its wait status. The context's kill stays
  // armed while it waits.
  int wait();
  // SIGKILL (a failure is ignored), then waits for the child to end, reaps it and returns its
  // wait status.
  int kill_and_wait();
  // True when the end of the context killed the child.
  bool killed_by_context() const;

 private:
  struct Kill;
  Child(pid_t pid, std::shared_ptr<Kill> kill, Context::Registration reg)
      : pid_(pid), kill_(std::move(kill)), reg_(std::move(reg)) {}
  int reap();

  pid_t pid_ = -1;
  std::shared_ptr<Kill> kill_;
  Context::Registration reg_;
};

// How a wait status reads: "exit status 3", "signal: killed".
std::string status_text(int status);

// A program run to its end with its output collected in memory.
struct Job {
  // argv[0] is looked up on the engine's PATH (at the time of the call) unless it holds a "/".
  Argv argv;
  // Written to the program's standard input, which is then closed; with no input the program
  // reads the null device.
  std::string input;
  // Standard error goes into `out` together with standard output.
  bool merge_stderr = false;
};

struct Outcome {
  // None when the program ran and exited with status 0.
  Error error;
  std::string out;
  std::string err;  // empty with merge_stderr
};

// Runs `job` with the engine's current environment and waits for it. When `ctx` ends first the
// program is killed, reaped, and the outcome's error wraps the context's error.
Outcome run(const Context& ctx, const Job& job);

}  // namespace quorvin::proc
