#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

extern char** environ;

namespace fw {

struct CommandReceiver::Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<CommandEvent> events;
  int writers = 0;  // the two pipe readers and the reaper

  void send(CommandEvent e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
    cv.notify_one();
  }
  void writer_done() {
    std::lock_guard lock(m);
    --writers;
    cv.notify_all();
  }
};

std::optional<CommandEvent> CommandReceiver::recv() {
  std::unique_lock lock(ch_->m);
  ch_->cv.wait(lock, [&] { return !ch_->events.empty() || ch_->writers == 0; });
  if (ch_->events.empty()) return std::nullopt;
  CommandEvent e = std::move(ch_->events.front());
  ch_->events.pop_front();
  return e;
}

// The process's exit status is shared between the reaper and kill(): the reaper marks the
// process ended under the lock before reaping it, so kill() never signals a reused pid.
struct CommandChild::State {
  std::mutex m;
  pid_t pid = -1;
  bool ended = false;
  int stdin_fd = -1;

  ~State() {
    if (stdin_fd >= 0) ::close(stdin_fd);
  }
};

pid_t CommandChild::pid() const {
  return s_->pid;
}

Result<void> CommandChild::kill() {
  std::lock_guard lock(s_->m);
  if (s_->stdin_fd >= 0) {
    ::close(s_->stdin_fd);
    s_->stdin_fd = -1;
  }
  if (s_->ended) return ok();
  if (::kill(s_->pid, SIGKILL) != 0) return Error(std::strerror(errno));
  return ok();
}

ChildSpawnAttr::ChildSpawnAttr() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);  // never caught or ignored anyway
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawnAttr::~ChildSpawnAttr() {
  posix_spawnattr_destroy(&attr_);
}

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

std::vector<std::string> child_environment(const Command& cmd) {
  std::set<std::string> overridden;
  for (const auto& [k, v] : cmd.env) overridden.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && overridden.count(std::string(entry.substr(0, eq))))
      continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

int start(const std::string& program, std::vector<std::string> argv_texts,
          std::vector<std::string> env_texts, posix_spawn_file_actions_t* actions, pid_t* pid) {
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  ChildSpawnAttr attr;
  bool search = program.find('/') == std::string::npos;
  return search
             ? ::posix_spawnp(pid, program.c_str(), actions, attr.get(), argv.data(), envp.data())
             : ::posix_spawn(pid, program.c_str(), actions, attr.get(), argv.data(), envp.data());
}

void read_lines(int fd, CommandEvent::Kind kind, std::shared_ptr<CommandReceiver::Channel> ch) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      ch->send({kind, pending.substr(start, nl - start), {}, {}});
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) ch->send({kind, std::move(pending), {}, {}});
  ::close(fd);
  ch->writer_done();
}

void reap(std::shared_ptr<CommandChild::State> st, std::shared_ptr<CommandReceiver::Channel> ch) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(st->m);
    st->ended = true;
    while (::waitpid(st->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CommandEvent e{CommandEvent::Kind::Terminated, {}, {}, {}};
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  ch->send(std::move(e));
  ch->writer_done();
}

}  // namespace

Result<Spawned> spawn(const Command& cmd) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    int e = errno;
    in.close_both();
    out.close_both();
    err.close_both();
    return Error(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  pid_t pid = -1;
  int rc = start(cmd.program, std::move(argv), child_environment(cmd), &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  if (rc != 0) {
    ::close(in.write);
    ::close(out.read);
    ::close(err.read);
    return Error(errno_text(rc));
  }

  auto ch = std::make_shared<CommandReceiver::Channel>();
  ch->writers = 3;
  auto st = std::make_shared<CommandChild::State>();
  st->pid = pid;
  st->stdin_fd = in.write;
  std::thread(read_lines, out.read, CommandEvent::Kind::Stdout, ch).detach();
  std::thread(read_lines, err.read, CommandEvent::Kind::Stderr, ch).detach();
  std::thread(reap, st, ch).detach();
  return Spawned{CommandReceiver(ch), CommandChild(st)};
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid_t pid = -1;
  int rc = start(program, std::move(argv), std::move(env), &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(errno_text(rc));
  // Nobody waits for the program, but it must not stay a zombie once it ends.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("cannot name the running executable: " + ec.message());
  return p;
}

}  // namespace fw
