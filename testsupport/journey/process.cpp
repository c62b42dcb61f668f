/*
 * Starts child programs, follows them to their end and reads figures about processes from /proc.
 * Process and run_program() share two helpers: spawn() finds the program and starts it in a
 * process group of its own, and reap() collects its exit status. A Process runs on in the
 * background with its output in a log file, while run_program() reads the output through a pipe
 * and returns only after the child has been reaped. In Process, a set status_ means the pid has
 * been collected and is not waited for again.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/env.hpp"

namespace testsupport {
namespace {

std::string find_on_path(const std::string& program, const Environment& env) {
  // Absolute, since the child may start in another folder.
  if (program.find('/') != std::string::npos) return std::filesystem::absolute(program).string();
  // The PATH searched is the one the child will get, not necessarily this process's own.
  std::string path = env.get("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + program;
    // Empty entries are skipped: in "/usr/bin::/bin" only the two named folders are tried.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

pid_t spawn(const std::vector<std::string>& argv, const Environment& env,
            posix_spawn_file_actions_t* fa) {
  std::string path = find_on_path(argv.at(0), env);
  if (path.empty()) return -1;
  std::vector<char*> args;
  // These pointers borrow from `argv`, and those in envp from `entries`; both must outlive the
  // posix_spawn call. Each array ends with a null pointer, as the call requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries = env.entries();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its own process group, so that a stop reaches nothing of ours by accident.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // 0 makes the child's own pid its group id, which is why Process::stop can signal the group as
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit this thread's blocked signals, and a blocked SIGTERM would
  // leave only SIGKILL to stop it.
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly; it does not report through errno.
  return rc == 0 ? pid : -1;
}

// Answers nullopt only when `block` is false and the child still runs. A normal exit gives its
// status, death by a signal gives 128 plus the signal number: SIGKILL (9) gives 137.
std::optional<int> reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;  // not our child any more
    return std::nullopt;
  }
}

// "Name:   1234 kB" lines.
long field_kb(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The colon keeps "Pss" from matching a longer name such as "Pss_Anon". stol skips the spaces
    // and stops at the unit, so "Pss:   1234 kB" gives 1234.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

Environment::Environment() {
  for (const auto& e : quorvin::env::snapshot()) {
    auto eq = e.find('=');
    // Splits at the first "=" only: A=b=c becomes A with the value b=c.
    if (eq != std::string::npos) vars_[e.substr(0, eq)] = e.substr(eq + 1);
  }
}

Environment& Environment::set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  return *this;
}

Environment& Environment::unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

Process::Process(const std::vector<std::string>& argv, const Environment& env,
                 const std::string& log_path, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file actions run in this order in the child, so a relative `log_path` is resolved inside
  // `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after descriptor 1 is opened on the log: standard error then shares that same open
  // file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_ = spawn(argv, env, &fa);
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  stop();
}

bool Process::running() {
  // Once the child has been reaped its pid may belong to another process, so a known status ends
  // the check here.
  if (pid_ <= 0 || status_) return false;
  status_ = reap(pid_, false);
  return !status_;
}

// SIGTERM goes to the program alone, so it can close down its own children; the whole group gets
// SIGKILL afterwards, even when the program had already ended by itself.
void Process::stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(pid_, SIGKILL);
      status_ = reap(pid_, true);
    }
  }
  // Whatever it started and left behind in its process group goes too (once).
  if (pid_ > 0 && !group_stopped_) ::kill(-pid_, SIGKILL);
  // Keeps a second stop, such as the destructor's after an explicit one, from signalling a group
  // id the system may have given out again.
  group_stopped_ = true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // running() does the reaping and stores status_, which is still empty if the time runs out
  // first.
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv, const Environment& env,
                                       std::chrono::milliseconds timeout) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 as
  // standard output stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = spawn(argv, env, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  // Our write end is closed above, so read() returns 0 once no process holds the pipe open for
  // writing any more.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The time left is worked out anew for each round, so output that keeps coming does not extend
    // the limit. A failed poll is treated like a timeout.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto status = reap(pid, true);
  // A killed child gives 137 here, so output read before a timeout is dropped.
  if (status != 0) return std::nullopt;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // Copies until end of file and does not ask for the size, which matters for /proc files: they
  // report a size of 0.
  s << f.rdbuf();
  return s.str();
}

double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first word read is field 3, the process
  // state. That is why the count starts at 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    if (i == 15) break;
  }
  // Turns clock ticks into seconds: 250 ticks at 100 per second give 2.5.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Memory memory_of(pid_t pid) {
  std::string rollup = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // An unreadable file leaves the text empty, and both figures are then -1.
  return Memory{field_kb(rollup, "Rss"), field_kb(rollup, "Pss")};
}

std::string command_name(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Finds direct children only, by reading the parent pid of every process listed in /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" are not wholly numeric and are no process folders to look at.
    if (*end != '\0' || id <= 0) continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    auto close = stat.rfind(')');
    // A process can end between the listing and this read; its stat is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    // After the command name come the state and then the parent pid.
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(id));
  }
  ::closedir(d);
  return out;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double monotonic_ms() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so differences between two calls
  // can serve as deadlines.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace testsupport
