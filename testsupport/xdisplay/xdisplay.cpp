/*
 * Starts child processes with posix_spawn and ends them through one shared stop routine. Programs
 * are first resolved to a path, and a pid of -1 stands for a failed start all the way through to
 * the destructors. The display constructor blocks until the server reports its number over a pipe
 * or the wait fails, so clients can be started once it returns with a non-empty display.
 */
#include "xdisplay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

std::string find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The last entry sets start to p.size() + 1, which ends the loop: for "/a:/b" start goes 0, 3,
  // 6.
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env,
            posix_spawn_file_actions_t* fa) {
  std::string path = find_on_path(argv[0]);
  if (path.empty()) return -1;
  std::vector<char*> args;
  // These pointers borrow from argv, which must outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), fa, nullptr, args.data(), env ? envp.data() : environ) !=
      0) {
    return -1;
  }
  return pid;
}

void stop(pid_t pid) {
  // kill() with -1 would signal every process we may signal, and 0 our own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Allows about 2 s (200 x 10 ms) for a normal exit before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

bool have_program(const std::string& program) {
  return !find_on_path(program).empty();
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_ = spawn(argv, &env, nullptr);
}

Child::~Child() {
  stop(pid_);
}

Xvfb::Xvfb(const std::string& geometry, const std::vector<std::string>& extra) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{
      "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry, "-nolisten", "tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = spawn(argv, nullptr, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 10 s limit applies to each byte. If the server exits early, read returns 0 and the loop
  // ends.
  while (pid_ > 0 && ::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    stop(pid_);
    // Already reaped, so the destructor must not signal this pid again.
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  stop(pid_);
}

}  // namespace testsupport
