/*
 * Supplies the end-to-end tests with a desktop, a throwaway folder of executables and a shell
 * process, and reads their state from outside. Desktop starts the window manager and compositor,
 * then does its work by running X tools and parsing their text. Bundle lays out the folder,
 * shell_env points the child's HOME, PATH and DISPLAY at it, and Shell spawns and reaps the
 * process. Most steps take effect asynchronously, so callers poll with wait_until. A Shell should
 * end before its Bundle, whose destructor deletes the folder.
 */
#include "desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace parlavox::e2e {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tried before the clock is read, so it runs at least once even with a zero
// limit. A slow condition can overrun the limit, since it is not interrupted.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address carries port 0, which asks the kernel to pick a free port; getsockname then
  // reads back its choice.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool port_in_use(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A successful connect means something is listening on loopback. A port that is bound but not
  // listening counts as unused.
  bool used = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return used;
}

Desktop::Desktop() : x_("1920x1080x24") {
  if (x_.display().empty()) return;
  std::vector<std::string> env{"DISPLAY=" + x_.display(), "PATH=/usr/bin:/bin",
                               "HOME=" + fs::temp_directory_path().string()};
  wm_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"openbox"}, env);
  // Without a compositor, transparent pixels show black.
  compositor_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"xcompmgr"}, env);
  // xprop prints "window id" once the window manager has announced itself on the root window.
  // Before that, new windows would go unmanaged.
  ok_ = wait_until([&] {
    return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  });
}

std::string Desktop::run(const std::string& command) const {
  // The text goes through the shell, so callers quote their own arguments. In a compound command
  // DISPLAY applies to the first program and the discarded standard error to the last.
  std::string full = "DISPLAY=" + display() + " " + command + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(full.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

unsigned long Desktop::find_shell_window() const {
  // The name is a regular expression; the anchors keep longer titles from matching. With no match
  // the stream is empty and id stays 0.
  std::istringstream ids(run("xdotool search --onlyvisible --name '^Parlavox$'"));
  unsigned long id = 0;
  ids >> id;
  return id;
}

unsigned long Desktop::root() const {
  auto out = run("xwininfo -root");
  auto at = out.find("Window id: ");
  // Skips the 11 characters of the label; base 16 accepts the 0x prefix and stops at the next
  // space, so "0x50d (the" gives 1293.
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 11), nullptr, 16);
}

unsigned long Desktop::active_window() const {
  // "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1a00004"
  auto out = run("xprop -root _NET_ACTIVE_WINDOW");
  auto at = out.find("# ");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 2), nullptr, 16);
}

int Desktop::popup_menus(pid_t pid) const {
  int n = 0;
  std::istringstream ids(run("xdotool search --onlyvisible --pid " + std::to_string(pid)));
  for (std::string id; ids >> id;) {
    n += run("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("POPUP_MENU") != std::string::npos;
  }
  return n;
}

bool Desktop::choose_quit(pid_t pid, int x, int y) const {
  run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  // Each key waits for its menu to appear, or it would go elsewhere: one popup is the context
  // menu, two include the submenu. The return value says that the key was sent, not that the shell
  // has ended.
  if (!wait_until([&] { return popup_menus(pid) == 1; })) return false;
  run("xdotool key Down Right");  // the application submenu
  if (!wait_until([&] { return popup_menus(pid) == 2; })) return false;
  run("xdotool key q");  // its Quit item
  return true;
}

unsigned long Desktop::window_at(int x, int y) const {
  // This really moves the pointer and leaves it there. The id is printed in decimal here, unlike
  // the hexadecimal of xwininfo.
  auto out = run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                 " sleep 0.1 getmouselocation --shell");
  auto at = out.find("WINDOW=");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 7));
}

std::string read_text(const Desktop& d, unsigned long window, const std::string& crop,
                      const fs::path& dir) {
  auto shot = (dir / "shot.png").string();
  d.run("import -window " + std::to_string(window) + " -silent png:" + shot);
  auto part = (dir / "part.png").string();
  // Flattening gives transparent pixels a definite black, and negating turns light text on dark
  // into dark on light. A 160x36 crop becomes 640x144.
  d.run("convert " + shot + " -background black -flatten -crop " + crop +
        " +repage -resize 400% -colorspace Gray -negate " + part);
  return d.run("tesseract " + part + " - --psm 7");
}

Geometry geometry(const Desktop& d, unsigned long window) {
  Geometry g;
  std::istringstream in(d.run("xwininfo -id " + std::to_string(window)));
  for (std::string line; std::getline(in, line);) {
    // A line without the key leaves its field alone. If the window is gone, there are no lines and
    // the result stays all zero and not viewable.
    auto value = [&](const char* key) -> std::optional<int> {
      auto at = line.find(key);
      if (at == std::string::npos) return std::nullopt;
      return std::atoi(line.c_str() + at + std::strlen(key));
    };
    if (auto v = value("Absolute upper-left X:")) g.x = *v;
    if (auto v = value("Absolute upper-left Y:")) g.y = *v;
    if (auto v = value("  Width:")) g.width = *v;
    if (auto v = value("  Height:")) g.height = *v;
    if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
  }
  return g;
}

Bundle::Bundle(const fs::path& shell_exe, const fs::path& engine_exe) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/parlavox-e2e-XXXXXX";
  dir = mkdtemp(tmpl);
  exe = dir / "parlavox";
  bin = dir / "bin";
  home = dir / "home";
  records = dir / "records";
  for (const auto& d : {bin, home, records}) fs::create_directories(d);
  // The shell finds the engine beside its own executable, so both are copied here.
  fs::copy_file(shell_exe, exe);
  // The copy also gives this engine a path of its own, by which the destructor can tell it from
  // engines of other bundles.
  fs::copy_file(engine_exe, dir / "quorvin");
}

// Killing comes before deleting: once the file is gone, Linux marks the process's exe link as
// deleted and the path no longer matches.
Bundle::~Bundle() {
  // A shell that was killed leaves its engine behind.
  for (pid_t pid : processes_of(dir / "quorvin")) kill(pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

fs::path Bundle::install_opener() {
  auto p = bin / "xdg-open";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable. It is found first because shell_env puts bin at the front of PATH.
  std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::vector<std::string> Bundle::opened_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(opened()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> Bundle::requests() const {
  std::vector<std::string> all;
  // Counting stops at the first missing number, so files 0, 1 and 3 would give two requests.
  for (int n = 0; fs::exists(records / ("request-" + std::to_string(n) + ".bin")); ++n) {
    all.push_back(read_file(records / ("request-" + std::to_string(n) + ".bin")));
  }
  return all;
}

std::optional<pid_t> Bundle::engine_pid() const {
  auto launch = read_file(records / "launch.txt");
  // A launch file that does not exist yet reads as empty and gives no pid, which lets callers poll
  // this.
  if (launch.rfind("pid=", 0) != 0) return std::nullopt;
  return static_cast<pid_t>(std::atoi(launch.c_str() + 4));
}

Shell::Shell(const fs::path& exe, std::vector<std::string> env, const fs::path& stderr_file)
    : stderr_file_(stderr_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  std::vector<char*> envp;
  // These pointers refer into env, which was taken by value and must stay unchanged until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Shell::~Shell() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Shell::wait_exit(std::chrono::milliseconds limit) {
  int status = 0;
  // WNOHANG yields 0 while the child runs. After one success the child is gone, and a second call
  // would poll to the limit and return nothing.
  bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!done) return std::nullopt;
  reaped_ = true;
  return status;
}

std::vector<std::string> shell_env(const Desktop& d, const Bundle& b,
                                   const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Variables set again below are dropped first, so that the child does not receive two entries
    // for one name.
    if (name == "DISPLAY" || name == "OPENAI_API_KEY" || name == "DATABASE_URL" ||
        name == "SIDECAR_PORT" || name == "HOME" || name == "PATH" ||
        name.rfind("PARLAVOX_", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  env.push_back("DISPLAY=" + d.display());
  env.push_back("HOME=" + b.home.string());
  env.push_back("PATH=" + b.bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("PARLAVOX_STANDIN_DIR=" + b.records.string());
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

bool process_alive(pid_t pid) {
  // A zombie has ended: only its exit status is left for a parent that may be gone.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain one, so the last is the reliable
  // mark: in "7 (a) b) S" the state is two characters after it. A missing process reads as empty
  // and counts as ended.
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] != 'Z';
}

}  // namespace parlavox::e2e

namespace parlavox::e2e {

std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    // Process folders in /proc have names made of digits alone; this also keeps stol from
    // throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    pid_t pid = static_cast<pid_t>(std::stol(name));
    // Links that cannot be read, such as those of other users' processes, are skipped. The
    // comparison is by exact path, so exe must be absolute and free of symbolic links.
    if (!ec && target == exe && process_alive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace parlavox::e2e
