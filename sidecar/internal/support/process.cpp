#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/env.hpp"

namespace quorvin::proc {
namespace {

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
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

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void connect_stream(posix_spawn_file_actions_t& actions, int fd, int target, int null_flags) {
  if (fd < 0) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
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

Result<std::string> find_executable(std::string_view name, std::string_view path) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (is_executable_file(p)) return p;
    return Error("\"" + p + "\": not an executable file");
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Error("\"" + std::string(name) + "\": executable file not found in $PATH");
}

struct Child::Kill {
  pid_t pid;
  std::atomic<bool> fired{false};
};

Result<Child> Child::start(const Context& ctx, const std::string& path, const Argv& argv,
                           const std::vector<std::string>& env, Stdio io) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  connect_stream(s.actions, io.in, 0, O_RDONLY);
  connect_stream(s.actions, io.out, 1, O_WRONLY);
  connect_stream(s.actions, io.err, 2, O_WRONLY);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, args.data(), envp.data());
  if (rc != 0) return Error("fork/exec " + path + ": " + std::strerror(rc));

  // The pid stays ours until it is reaped, and reaping happens only after this is unregistered.
  auto kill = std::make_shared<Kill>();
  kill->pid = pid;
  auto reg = ctx.on_done([kill] {
    kill->fired = true;
    ::kill(kill->pid, SIGKILL);
  });
  return Child(pid, std::move(kill), std::move(reg));
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), kill_(std::move(o.kill_)), reg_(std::move(o.reg_)) {
  o.pid_ = -1;
}

Child::~Child() {
  kill_and_wait();
}

int Child::reap() {
  reg_ = Context::Registration();  // from here on the context's kill cannot run
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

int Child::wait() {
  if (pid_ < 0) return 0;
  // Waits without reaping, so that the context's kill can never reach a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return reap();
}

int Child::kill_and_wait() {
  if (pid_ < 0) return 0;
  reg_ = Context::Registration();
  ::kill(pid_, SIGKILL);
  return reap();
}

bool Child::killed_by_context() const {
  return kill_ && kill_->fired.load();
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

Outcome run(const Context& ctx, const Job& job) {
  Outcome res;
  if (job.argv.empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  // PATH comes from the engine's environment at the time of the call (the start-up and tests
  // change it). A path with a "/" goes to the system as it is.
  std::string path = job.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = find_executable(path, env::get("PATH"));
    if (!found) {
      res.error = Error("exec: " + found.error().message());
      return res;
    }
    path = std::move(*found);
  }

  // Standard input is a socket so that a program that stops reading gives EPIPE on send
  // (MSG_NOSIGNAL) instead of a SIGPIPE to the whole engine.
  int sv[2] = {-1, -1};
  int outp[2] = {-1, -1};
  int errp[2] = {-1, -1};
  int wakep[2] = {-1, -1};
  bool with_input = !job.input.empty();
  if ((with_input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ||
      ::pipe2(outp, O_CLOEXEC) != 0 || (!job.merge_stderr && ::pipe2(errp, O_CLOEXEC) != 0) ||
      ::pipe2(wakep, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    for (int fd : {sv[0], sv[1], outp[0], outp[1], errp[0], errp[1], wakep[0], wakep[1]}) {
      if (fd >= 0) ::close(fd);
    }
    res.error = Error(std::string("pipe: ") + std::strerror(e));
    return res;
  }
  Fd in_parent(sv[0]), in_child(sv[1]), out_parent(outp[0]), out_child(outp[1]);
  Fd err_parent(errp[0]), err_child(errp[1]), wake_read(wakep[0]), wake_write(wakep[1]);

  auto child = Child::start(
      ctx, path, job.argv, env::snapshot(),
      {in_child.get(), out_child.get(), job.merge_stderr ? out_child.get() : err_child.get()});
  in_child.reset();
  out_child.reset();
  err_child.reset();
  if (!child) {
    res.error = child.error();
    return res;
  }

  // A descendant may keep the output open after the program is killed: stop reading then.
  auto wake = ctx.on_done([fd = wake_write.get()] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });

  set_nonblocking(out_parent.get());
  if (err_parent.open()) set_nonblocking(err_parent.get());
  if (in_parent.open()) set_nonblocking(in_parent.get());
  std::string_view pending = job.input;
  bool poll_failed = false;
  int status = 0;

  // Until both output streams end: feed the input, collect the output, watch the limit.
  while (out_parent.open() || err_parent.open()) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    fds[n++] = {wake_read.get(), POLLIN, 0};
    if (out_parent.open()) fds[out_i = static_cast<int>(n++)] = {out_parent.get(), POLLIN, 0};
    if (err_parent.open()) fds[err_i = static_cast<int>(n++)] = {err_parent.get(), POLLIN, 0};
    if (in_parent.open()) fds[in_i = static_cast<int>(n++)] = {in_parent.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      status = child->kill_and_wait();
      poll_failed = true;
      break;
    }
    if (fds[0].revents != 0) break;  // the context has killed the program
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

  // The streams may end before the program does; the context's kill stays armed meanwhile.
  if (!poll_failed) status = child->wait();
  bool killed = poll_failed || child->killed_by_context();
  // Whatever it wrote before it ended; a descendant that still holds the pipe is not waited for.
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

}  // namespace quorvin::proc
