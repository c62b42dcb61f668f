// A private X desktop for the shell's end-to-end tests: Xvfb with openbox and xcompmgr, the X
// tools that read it, and the shell started on it with its standard error kept in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xdisplay.hpp"

namespace parlavox::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p);
// Polls `ok` every 20 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s);
std::uint16_t free_port();
bool port_in_use(std::uint16_t port);

class Desktop {
 public:
  Desktop();  // 1920 x 1080, with a window manager and a compositor
  bool ok() const { return ok_; }
  const std::string& display() const { return x_.display(); }
  // Runs an X tool (xdotool, xprop, xwininfo, import, ...) on this display; its standard output.
  std::string run(const std::string& command) const;
  // The visible top-level window titled exactly "Parlavox", or 0.
  unsigned long find_shell_window() const;
  unsigned long root() const;
  // The window that the window manager reports active (_NET_ACTIVE_WINDOW), or 0.
  unsigned long active_window() const;
  // How many popup menus of process `pid` are shown.
  int popup_menus(pid_t pid) const;
  // Parlavox > Quit from the overlay's context menu, opened at (x, y).
  bool choose_quit(pid_t pid, int x, int y) const;
  // The window under the pointer after moving it to (x, y).
  unsigned long window_at(int x, int y) const;

 private:
  testsupport::Xvfb x_;
  std::unique_ptr<testsupport::Child> wm_, compositor_;
  bool ok_ = false;
};

// Text in a part ("WxH+X+Y") of a window, read by tesseract from an enlarged, inverted grey copy;
// the pictures go into `dir`.
std::string read_text(const Desktop& d, unsigned long window, const std::string& crop,
                      const fs::path& dir);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
Geometry geometry(const Desktop& d, unsigned long window);

// A folder holding a copy of a shell executable with something installed beside it as
// `quorvin`, a bin/ folder for stand-in programs, a home folder and the stand-in's record.
class Bundle {
 public:
  Bundle(const fs::path& shell_exe, const fs::path& engine_exe);
  ~Bundle();
  fs::path dir, exe, bin, home, records;
  // A stand-in `xdg-open` that appends its one argument as a line to `opened`.
  fs::path install_opener();
  fs::path opened() const { return records / "opened.txt"; }
  std::vector<std::string> opened_lines() const;
  std::vector<std::string> requests() const;  // every request the stand-in engine received
  std::optional<pid_t> engine_pid() const;
};

// The shell as a child process.
class Shell {
 public:
  Shell(const fs::path& exe, std::vector<std::string> env, const fs::path& stderr_file);
  ~Shell();
  pid_t pid() const { return pid_; }
  // The wait status once it has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string log() const { return read_file(stderr_file_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path stderr_file_;
};

// The test process's environment without the variables that steer the shell, plus `add`.
std::vector<std::string> shell_env(const Desktop& d, const Bundle& b,
                                   const std::vector<std::string>& add);

bool process_alive(pid_t pid);
// Live processes running the executable `exe`.
std::vector<pid_t> processes_of(const fs::path& exe);

}  // namespace parlavox::e2e
