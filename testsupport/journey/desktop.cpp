/*
 * Brings up a virtual X screen and drives it entirely through command-line X tools run as child
 * programs. The constructor works in a fixed order: Xvfb reports its display number through a
 * pipe, that number becomes DISPLAY for the window manager and the compositor, and the constructor
 * returns once the window manager has announced itself. Later queries and input go through run(),
 * which gives the tool that same DISPLAY and waits for it to end. The loopback and port helpers
 * stand apart and need no desktop.
 */
#include "journey/desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace testsupport {

bool private_loopback() {
  // A new network namespace starts with its loopback interface down, so the rest of the function
  // raises it.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The current flags were read first and are written back with two bits added, so the others keep
  // their values.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

bool port_in_use(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return used;
}

PortLock::PortLock(int port, std::chrono::milliseconds timeout) {
  std::string path = "/tmp/parlavox-port-" + std::to_string(port) + ".lock";
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  // The lock is tried without blocking, since a blocking flock would ignore `timeout`.
  bool locked = wait_until([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, timeout);
  // The lock only keeps out holders of the same lock file; another program may still have the
  // port. This wait gets the full `timeout` again, so the constructor can take up to twice that
  // long.
  held_ = locked && wait_until([&] { return !port_in_use(port); }, timeout);
}

PortLock::~PortLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Desktop::Desktop(const std::string& dir) : dir_(dir) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Xvfb picks a free display number and writes it to the pipe once it accepts clients.
  Environment env;
  // The pipe is made without close-on-exec, so Xvfb inherits the write end under the number passed
  // to it.
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                               "1920x1080x24", "-nolisten", "tcp"},
      env, dir_ + "/xvfb.log");
  ::close(fds[1]);
  // Our own write end is closed by now, so if Xvfb exits without writing, read() meets end of file
  // instead of blocking. "99\n" gives "99".
  std::string number;
  char c;
  while (xvfb_->pid() > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  // "99" becomes ":99". This must be set before environment() is called for the next two programs.
  display_ = ":" + number;
  wm_ = std::make_unique<Process>(std::vector<std::string>{"openbox"}, environment(),
                                  dir_ + "/openbox.log");
  compositor_ = std::make_unique<Process>(std::vector<std::string>{"xcompmgr"}, environment(),
                                          dir_ + "/xcompmgr.log");
  // The window manager sets this property on the root window when it takes over. The text is
  // checked as well, because xprop can succeed while reporting that the property is not there.
  bool managed = wait_until(
      [&] {
        auto out = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        return out && out->find("window id") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!managed) error_ = "openbox did not start";
}

Desktop::~Desktop() {
  // Clients stop before the X server they are connected to. Resetting an empty pointer does
  // nothing, so this also suits a desktop whose constructor returned early.
  compositor_.reset();
  wm_.reset();
  xvfb_.reset();
}

Environment Desktop::environment() const {
  Environment env;
  env.set("DISPLAY", display_);
  return env;
}

std::optional<std::string> Desktop::run(const std::vector<std::string>& argv) const {
  return run_program(argv, environment());
}

std::vector<unsigned long> Desktop::windows_named(const std::string& regex) const {
  std::vector<unsigned long> out;
  auto ids = run({"xdotool", "search", "--onlyvisible", "--name", regex});
  // A failed search and one that matches nothing both end as an empty list.
  if (!ids) return out;
  std::istringstream in(*ids);
  for (unsigned long id; in >> id;) out.push_back(id);
  return out;
}

Geometry Desktop::geometry(unsigned long window) const {
  Geometry g;
  auto out = run({"xwininfo", "-id", std::to_string(window)});
  if (!out) return g;
  // Finds the label and reads the number behind it; atoi skips the spaces between, so "Absolute
  // upper-left X:  100" gives 100. A missing label gives 0.
  auto value = [&](const std::string& key) {
    auto at = out->find(key);
    return at == std::string::npos ? 0 : std::atoi(out->c_str() + at + key.size());
  };
  g.x = value("Absolute upper-left X:");
  g.y = value("Absolute upper-left Y:");
  // The newline and indent tie the label to the start of a line, so the same word inside a window
  // title does not match.
  g.width = value("\n  Width:");
  g.height = value("\n  Height:");
  g.viewable = out->find("Map State: IsViewable") != std::string::npos;
  return g;
}

void Desktop::click(int x, int y, int button) const {
  // --sync holds the click back until the pointer has moved; both steps are in one xdotool call.
  run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
       std::to_string(button)});
}

void Desktop::key(const std::vector<std::string>& keys) const {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run(argv);
}

void Desktop::type(const std::string& text) const {
  run({"xdotool", "type", "--delay", "20", text});
}

bool Desktop::screenshot(const std::string& path) const {
  // The "png:" prefix fixes the format whatever extension `path` has.
  return run({"import", "-window", "root", "-silent", "png:" + path}).has_value();
}

}  // namespace testsupport
