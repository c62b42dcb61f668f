/*
 * Turns a command and an environment into a running child whose pid one `Child` owns until it is
 * reaped. `start` resolves the program with `find_executable`, using the PATH of the environment
 * it is given, then spawns it and registers a kill with the context. From then on both the
 * context's callback and `kill_and_wait`, which the destructor also runs, may signal the pid.
 * `kill_and_wait` drops the registration before it reaps, so a late callback cannot hit a pid that
 * the system has reused.
 */
#include "audio/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvin::audio::proc {
namespace {

Error errno_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string path_of(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  }
  // Without a PATH entry the search sees one empty folder name, so only "./name" is tried.
  return "";
}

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
    // "/a::/b" gives "/a", "" and "/b"; a trailing colon also gives a last empty entry.
    std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Error("\"" + std::string(name) + "\": executable file not found in $PATH");
}

Result<Child> Child::start(const Context& ctx, const Command& cmd,
                           const std::vector<std::string>& env, int stdout_fd) {
  auto program = find_executable(cmd.program, path_of(env));
  if (!program) return program.error();

  std::vector<char*> argv;
  // The child sees the name as the command gave it, not the resolved path. These pointers borrow
  // from `cmd` and `env`, which must stay unchanged until the spawn returns.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on 1 does not inherit close-on-exec, so `stdout_fd` itself may carry that flag.
  posix_spawn_file_actions_adddup2(&s.actions, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  // The engine may ignore or block signals; the child starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = ::posix_spawn(&pid, program->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return errno_error("fork/exec " + *program, rc);

  // The pid stays ours until it is reaped, and reaping happens only after this is unregistered.
  auto reg = ctx.on_done([pid] { ::kill(pid, SIGKILL); });
  return Child(pid, std::move(reg));
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), reg_(std::move(o.reg_)) {
  // The moved-from object's destructor then finds no child to kill.
  o.pid_ = -1;
}

Child::~Child() {
  kill_and_wait();
}

void Child::kill_and_wait() {
  if (pid_ < 0) return;
  reg_ = Context::Registration();  // from here on the context's kill cannot run
  ::kill(pid_, SIGKILL);
  // A signal may interrupt the wait before the child is reaped, so EINTR tries again.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quorvin::audio::proc
