/*
 * Runs the program on a test desktop, finds its window, attaches an inspector to its page and
 * turns page positions into screen clicks. Clicking needs the window found and the inspector
 * attached first, which wait_ready does in that order. The free functions only build JavaScript
 * expressions about the answer text and diagrams, for evaluation in the page.
 */
#include "journey/app.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "localclient.hpp"

namespace testsupport {

// Members are initialised in the order the class declares them, so inspector_port_ must stay
// declared ahead of shell_, whose environment carries the port.
App::App(const std::string& parlavox, const Desktop& desktop, Environment env,
         const std::string& log_path)
    : desktop_(desktop),
      log_path_(log_path),
      inspector_port_(free_port()),
      shell_(
          {parlavox},
          env.set("DISPLAY", desktop.display())
              .set("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port_))
              // No accessibility bus in the private session: without this GTK waits for one.
              .set("NO_AT_BRIDGE", "1")
              .set("PARLAVOX_LOG", "debug")
              .unset("SIDECAR_PORT"),
          log_path, env.get("HOME").value_or("/tmp")) {}

// Lets go of the inspector before stopping the program it is connected to.
App::~App() {
  page_.reset();
  shell_.stop();
}

bool App::wait_ready(std::chrono::milliseconds timeout) {
  // Both steps share one deadline: of 10000 ms, a window found after 4000 leaves about 6000 for
  // attaching, and never less than 0.
  double end = monotonic_ms() + static_cast<double>(timeout.count());
  if (!wait_window(timeout)) return false;
  return attach(std::chrono::milliseconds(static_cast<long>(std::max(0.0, end - monotonic_ms()))));
}

bool App::wait_window(std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        auto ids = desktop_.windows_named("^Parlavox$");
        if (!ids.empty()) window_ = ids.front();
        return window_ != 0;
      },
      timeout);
}

bool App::attach(std::chrono::milliseconds timeout) {
  // page_ is set even when attaching fails, so a non-null page_ does not mean attached.
  page_ = std::make_unique<PageInspector>(inspector_port_, kPageUrl, timeout);
  return page_->attached();
}

std::optional<pid_t> App::engine_pid() {
  for (pid_t child : children_of(shell_.pid())) {
    if (command_name(child) == "quorvin") return child;
  }
  return std::nullopt;
}

std::string App::log() const {
  std::ifstream f(log_path_);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::optional<std::pair<int, int>> App::center_of(const std::string& selector) {
  if (!page_) return std::nullopt;
  // Serialising the selector as JSON quotes and escapes it, so quotes inside it cannot end the
  // script's string.
  auto rect = page_->eval("(() => { const e = document.querySelector(" +
                          boost::json::serialize(boost::json::string(selector)) +
                          "); if (!e) return null; const r = e.getBoundingClientRect();"
                          " return [r.left + r.width / 2, r.top + r.height / 2,"
                          " window.devicePixelRatio]; })()");
  if (!rect || !rect->is_array()) return std::nullopt;
  const auto& a = rect->as_array();
  auto g = geometry();
  // Page units become screen pixels: a centre at (100, 50) with ratio 2 in a window at (300, 200)
  // gives (500, 300).
  double scale = a[2].to_number<double>();
  return std::make_pair(g.x + static_cast<int>(a[0].to_number<double>() * scale),
                        g.y + static_cast<int>(a[1].to_number<double>() * scale));
}

namespace {
// A missing element reads as empty text, so the calls appended to this don't throw.
constexpr const char* kAnswerText =
    "(document.querySelector('.suggestion-scroll')?.textContent ?? '')";
}  // namespace

std::string answer_shows(const std::string& words) {
  return std::string(kAnswerText) + ".includes(" + js_string(words) + ")";
}

// Counts diagrams from 0; with too few of them the expression is falsy instead of an error.
std::string diagram_drawn(std::size_t i, const std::string& label) {
  return "(() => { const d = document.querySelectorAll('.suggestion-scroll .mermaid-diagram')[" +
         std::to_string(i) + "]; return d && d.querySelector('svg') && d.textContent.includes(" +
         js_string(label) + "); })()";
}

std::string answer_tail(std::size_t n) {
  return std::string(kAnswerText) + ".slice(-" + std::to_string(n) + ")";
}

// True means the click was sent, not that the page reacted.
bool App::click(const std::string& selector, int button) {
  auto at = center_of(selector);
  if (!at) return false;
  desktop_.click(at->first, at->second, button);
  return true;
}

}  // namespace testsupport
