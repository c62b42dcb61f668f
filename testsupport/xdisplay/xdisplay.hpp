// A private X display for end-to-end tests: Xvfb on a free display number, and programs shown
// on it. Everything started here is stopped, by its pid, when its owner goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// True when `program` is found on PATH.
bool have_program(const std::string& program);

// A child process, killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  // `env` as NAME=VALUE texts; argv[0] is looked up on PATH.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class Xvfb {
 public:
  // Starts Xvfb with one screen of `geometry` (e.g. "1280x800x24") and any further arguments
  // (e.g. "-wr" for a white root window); display() is empty when it failed to start.
  explicit Xvfb(const std::string& geometry = "1280x800x24",
                const std::vector<std::string>& extra = {});
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testsupport
