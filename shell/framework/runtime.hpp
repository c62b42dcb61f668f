// The worker runtime: tasks that must not hold the event loop (commands, the engine's output).
#pragma once

#include <functional>

namespace fw {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs the task on a worker thread of its own; nothing waits for it.
  virtual void spawn(std::function<void()> task) = 0;
};

// The plain implementation: one detached thread per task. Tasks may block for long (a command
// waits for its external programs), so a fixed pool would only add queueing.
class ThreadRuntime final : public Runtime {
 public:
  void spawn(std::function<void()> task) override;
};

}  // namespace fw
