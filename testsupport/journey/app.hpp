// The application as a user starts it: the built `parlavox` (the engine `quorvin` beside it) on a
// private desktop, its page read and driven through WebKit's remote inspector, the pointer and
// keys through the X server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "journey/desktop.hpp"
#include "journey/inspector.hpp"
#include "journey/process.hpp"

namespace testsupport {

// The address the shell serves its embedded page at.
inline constexpr const char* kPageUrl = "parlavox://localhost/index.html";

// Scripts about the overlay's answer panel, for `PageInspector::wait_for` and `eval`.
// True once the panel's text holds `words`.
std::string answer_shows(const std::string& words);
// True once the panel's diagram number `i` (from 0) is drawn, with `label` in it.
std::string diagram_drawn(std::size_t i, const std::string& label);
// The last `n` characters of the panel's text.
std::string answer_tail(std::size_t n);

class App {
 public:
  // Starts `parlavox` on `desktop` with `env` (HOME among it), in HOME as its working folder; its
  // output (and the engine's lines, at debug level) go to `log_path`.
  App(const std::string& parlavox, const Desktop& desktop, Environment env,
      const std::string& log_path);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Waits for the overlay window and attaches to its page; false when either did not come.
  bool wait_ready(std::chrono::milliseconds timeout);
  // The two steps of wait_ready.
  bool wait_window(std::chrono::milliseconds timeout);
  bool attach(std::chrono::milliseconds timeout);
  Process& shell() { return shell_; }
  PageInspector& page() { return *page_; }
  unsigned long window() const { return window_; }
  Geometry geometry() const { return desktop_.geometry(window_); }
  // The engine process the shell started, if it runs.
  std::optional<pid_t> engine_pid();
  std::string log() const;

  // The screen point at the middle of the first element `selector` matches.
  std::optional<std::pair<int, int>> center_of(const std::string& selector);
  // Clicks that element with the pointer, as a user would; false when it is not there.
  bool click(const std::string& selector, int button = 1);

 private:
  const Desktop& desktop_;
  std::string log_path_;
  int inspector_port_;
  Process shell_;
  std::unique_ptr<PageInspector> page_;
  unsigned long window_ = 0;
};

}  // namespace testsupport
