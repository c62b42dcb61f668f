// A private desktop for whole-application tests: a network namespace of its own (so the page's
// fixed engine port is free), Xvfb with openbox and xcompmgr, and the X tools that look at it and
// act on it as a user would (pointer, keys, screenshots).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journey/process.hpp"

namespace testsupport {

// Moves this thread, and every program it starts from now on, into a network namespace of its
// own with the loopback interface up. False when the system does not allow it.
bool private_loopback();

// A lock on port 9999 shared by every run on this machine, for when there is no private
// loopback: waits up to `timeout` for the lock and then for the port to be free.
class PortLock {
 public:
  PortLock(int port, std::chrono::milliseconds timeout);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// True when something accepts connections on 127.0.0.1:`port`.
bool port_in_use(int port);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

class Desktop {
 public:
  // 1920 x 1080, a window manager and a compositor (transparent pixels show black without one);
  // `dir` holds their logs.
  explicit Desktop(const std::string& dir);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Empty when the desktop is up; else what went wrong.
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // The environment of programs shown on it.
  Environment environment() const;

  // Runs an X tool on this display; its standard output, nullopt when it failed.
  std::optional<std::string> run(const std::vector<std::string>& argv) const;
  // Visible top-level windows whose name matches `regex`.
  std::vector<unsigned long> windows_named(const std::string& regex) const;
  Geometry geometry(unsigned long window) const;
  // The pointer moves to (x, y) and clicks `button` there.
  void click(int x, int y, int button = 1) const;
  // xdotool key names, e.g. "ctrl+shift+c", "Down", "Return".
  void key(const std::vector<std::string>& keys) const;
  // Types `text` into the focused window.
  void type(const std::string& text) const;
  // The whole screen as a PNG file.
  bool screenshot(const std::string& path) const;

 private:
  std::string dir_, display_, error_;
  std::unique_ptr<Process> xvfb_, wm_, compositor_;
};

}  // namespace testsupport
