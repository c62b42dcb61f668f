// A child process bound to a context: started with posix_spawn, killed (SIGKILL) when the
// context ends, and always reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::audio::proc {

struct Command {
  std::string program;  // a bare name is looked up on PATH when the command starts
  std::vector<std::string> args;
};

// The path of the first executable regular file called `name` in the colon-separated `path`
// (an empty entry is the current folder). A name with a "/" is taken as it is.
Result<std::string> find_executable(std::string_view name, std::string_view path);

class Child {
 public:
  // Starts `cmd` with the environment `env` (NAME=VALUE texts), standard input from the null
  // device, standard output on `stdout_fd` and standard error to the null device. PATH is
  // read from `env`. The child is killed when `ctx` ends.
  static Result<Child> start(const Context& ctx, const Command& cmd,
                             const std::vector<std::string>& env, int stdout_fd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills and reaps a child that is still there

  pid_t pid() const { return pid_; }
  // SIGKILL (a failure is ignored), then waits for the child to end and reaps it.
  void kill_and_wait();

 private:
  Child(pid_t pid, Context::Registration reg) : pid_(pid), reg_(std::move(reg)) {}
  pid_t pid_ = -1;
  Context::Registration reg_;
};

}  // namespace quorvin::audio::proc
