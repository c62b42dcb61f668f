#include "ocr/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/env.hpp"

namespace quorvin::ocr {
namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: PATH comes from the engine's environment at the time of the call (the
// start-up and tests change it), which posix_spawnp would not see safely.
Result<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = env::get("PATH");
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = ::strsignal(WTERMSIG(status));
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "wait status " + std::to_string(status);
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there now; false at end of stream or on an error.
bool drain(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

Outcome run(const Context& ctx, const Command& cmd) {
  Outcome res;
  if (cmd.argv.empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  auto path = find_program(cmd.argv[0]);
  if (!path) {
    res.error = path.error();
    return res;
  }

  // Standard input is a socket so that a program that stops reading gives EPIPE on send
  // (MSG_NOSIGNAL) instead of a SIGPIPE to the whole engine.
  int sv[2] = {-1, -1};
  int outp[2] = {-1, -1};
  int errp[2] = {-1, -1};
  int wakep[2] = {-1, -1};
  bool with_input = !cmd.input.empty();
  if ((with_input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ||
      ::pipe2(outp, O_CLOEXEC) != 0 || (!cmd.merge_stderr && ::pipe2(errp, O_CLOEXEC) != 0) ||
      ::pipe2(wakep, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    for (int fd : {sv[0], sv[1], outp[0], outp[1], errp[0], errp[1], wakep[0], wakep[1]}) {
      if (fd >= 0) ::close(fd);
    }
    res.error = Error("pipe: " + errno_text(e));
    return res;
  }
  Fd in_parent(sv[0]), in_child(sv[1]), out_parent(outp[0]), out_child(outp[1]);
  Fd err_parent(errp[0]), err_child(errp[1]), wake_read(wakep[0]), wake_write(wakep[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (with_input) {
    posix_spawn_file_actions_adddup2(&fa, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_child.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.merge_stderr ? out_child.get() : err_child.get(), 2);

  // The child starts with default signal handling and an empty mask, whatever the engine set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = env::snapshot();
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in_child.reset();
  out_child.reset();
  err_child.reset();
  if (rc != 0) {
    res.error = Error("fork/exec " + *path + ": " + errno_text(rc));
    return res;
  }

  auto wake = ctx.on_done([fd = wake_write.get()] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });

  set_nonblocking(out_parent.get());
  if (err_parent.open()) set_nonblocking(err_parent.get());
  if (in_parent.open()) set_nonblocking(in_parent.get());
  std::string_view pending = cmd.input;
  bool killed = false;

  // Until both output streams end: feed the input, collect the output, watch the limit.
  while ((out_parent.open() || err_parent.open()) && !killed) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    fds[n] = {wake_read.get(), POLLIN, 0};
    ++n;
    if (out_parent.open()) fds[out_i = static_cast<int>(n++)] = {out_parent.get(), POLLIN, 0};
    if (err_parent.open()) fds[err_i = static_cast<int>(n++)] = {err_parent.get(), POLLIN, 0};
    if (in_parent.open()) fds[in_i = static_cast<int>(n++)] = {in_parent.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (fds[0].revents != 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0 && !drain(out_parent.get(), res.out)) {
      out_parent.reset();
    }
    if (err_i >= 0 && fds[err_i].revents != 0 && !drain(err_parent.get(), res.err)) {
      err_parent.reset();
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A program that stops reading early simply gets no more input.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_parent.reset();
    }
  }
  in_parent.reset();

  // The streams may end before the program does: keep watching the limit while it runs.
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      res.error = Error("wait: " + errno_text(errno));
      return res;
    }
    if (r == 0) {
      pollfd p{wake_read.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  // Whatever it wrote before the kill; a descendant that still holds the pipe is not waited for.
  if (out_parent.open()) drain(out_parent.get(), res.out);
  if (err_parent.open()) drain(err_parent.get(), res.err);

  if (killed) {
    Error why = ctx.err();
    res.error = why ? Error::wrap(status_text(status) + ": ", why) : Error(status_text(status));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.error = Error(status_text(status));
  }
  return res;
}

}  // namespace quorvin::ocr
