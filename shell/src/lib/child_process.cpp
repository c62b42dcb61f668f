/*
 * Starts outside programs through posix_spawnp, with the argument array from make_argv and spawn
 * attributes from fw::ChildSpawnAttr. One path wires the child's output to two pipes, reads both
 * until they close and then collects the exit status. The other keeps the inherited streams and
 * leaves the collecting to a detached thread.
 */
#include "lib/child_process.hpp"

#include "framework/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace parlavox {
namespace {

// The pointers refer into `program` and `args`, so both must outlive the array. With `args` of
// {"-c", "x"} it has four entries: the program, -c, x and the closing null that marks the end.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Resets the slot to -1 so the destructor does not close the same number again, when it may
  // already belong to another file.
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

RunOutcome run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  RunOutcome r;
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    return r;
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err.fd[1], 2);
  fw::ChildSpawnAttr attr;
  auto argv = make_argv(program, args);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa.fa, attr.get(), argv.data(), environ);
  // The parent's write ends must go before reading starts: a pipe reports its end only when no
  // writer is left, so the loop below would otherwise wait forever.
  out.close_end(1);
  err.close_end(1);
  if (rc != 0) {
    r.start_error = std::strerror(rc);
    return r;
  }
  r.started = true;

  // Drain both pipes together so a child that fills its error pipe cannot stall.
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error retires this pipe; poll skips entries with a negative fd.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i == 0) r.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = wait_child(pid);
  // A status of -1 means that waitpid failed. Death by a signal fails WIFEXITED, and `exit 1`
  // fails the exit code check.
  r.succeeded = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::optional<std::string> start_program(const std::string& program,
                                         const std::vector<std::string>& args) {
  fw::ChildSpawnAttr attr;
  auto argv = make_argv(program, args);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) return std::string(std::strerror(rc));
  // Nobody waits for the program's result, but its exit must still be collected.
  std::thread([pid] { wait_child(pid); }).detach();
  return std::nullopt;
}

}  // namespace parlavox
