// Child processes with captured output: the engine runs under it, its lines arrive as events.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace fw {

struct CommandEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string bytes;          // Stdout/Stderr: one line without its line feed; Error: the text
  std::optional<int> code;    // Terminated: exit code when the process exited
  std::optional<int> signal;  // Terminated: the signal that ended it
};

// The receiving end of a child's events. Closed once both output pipes have reached their end
// and the process has been reaped.
class CommandReceiver {
 public:
  struct Channel;
  explicit CommandReceiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  // Blocks for the next event; nullopt once the channel is closed and drained.
  std::optional<CommandEvent> recv();

 private:
  std::shared_ptr<Channel> ch_;
};

class CommandChild {
 public:
  struct State;
  explicit CommandChild(std::shared_ptr<State> s) : s_(std::move(s)) {}
  pid_t pid() const;
  // SIGKILL unless the process has ended already; closes the write end of its standard input.
  Result<void> kill();

 private:
  std::shared_ptr<State> s_;
};

struct Command {
  std::string program;  // a path, or a bare name searched on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string k, std::string v) {
    env.emplace_back(std::move(k), std::move(v));
    return *this;
  }
};

struct Spawned {
  CommandReceiver events;
  CommandChild child;
};

// The attributes every child of the shell is spawned with: each signal at its default
// disposition and none blocked, whatever the shell (which ignores SIGPIPE), its libraries or the
// spawning thread did to their own.
class ChildSpawnAttr {
 public:
  ChildSpawnAttr();
  ~ChildSpawnAttr();
  ChildSpawnAttr(const ChildSpawnAttr&) = delete;
  ChildSpawnAttr& operator=(const ChildSpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts the command with piped standard input, output and error.
Result<Spawned> spawn(const Command& cmd);

// Starts the program detached: no standard input, output or error, nobody waits for it.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The path of the running executable.
Result<std::filesystem::path> current_exe();

}  // namespace fw
