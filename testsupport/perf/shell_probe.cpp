// The shell's figures for scripts/perf-report.sh: from starting `parlavox` until its overlay
// window is on the screen and until the page shows "● Live", and the memory of the shell and of
// WebKit's web and network processes once it idles.
//
//   shell_probe PARLAVOX_BINARY
//
// It runs on a private desktop (Xvfb, openbox, xcompmgr) with a private HOME and no OpenAI key;
// the page is watched through WebKit's remote inspector, polled every 20 ms.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journey/app.hpp"
#include "journey/desktop.hpp"
#include "journey/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::monotonic_ms;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  double window_ms = -1, live_ms = -1;
  std::vector<std::string> memory;  // one line per process
};

// One start of the application; with `memory` true it also prints its processes' memory.
Run start_once(const std::string& bin, const testsupport::Desktop& desktop, const std::string& dir,
               bool memory) {
  Run run;
  std::string home = dir + "/home";
  fs::remove_all(home);
  fs::create_directories(home);
  testsupport::Environment env;
  env.set("HOME", home).unset("OPENAI_API_KEY");
  double t0 = monotonic_ms();
  testsupport::App app(bin, desktop, env, dir + "/parlavox.log");
  if (!app.wait_window(30s)) return run;
  run.window_ms = monotonic_ms() - t0;
  if (!app.attach(30s)) return run;
  bool live = app.page().wait_for(
      "document.querySelector('.status-bar .dot-live')?.textContent === '● Live'", 30s);
  if (live) run.live_ms = monotonic_ms() - t0;
  if (!memory) return run;
  testsupport::sleep_ms(3000);  // idle
  auto line = [&](const std::string& what, pid_t pid) {
    auto m = testsupport::memory_of(pid);
    char text[160];
    std::snprintf(text, sizeof text, "  %-44s RSS %6.1f MB, PSS %6.1f MB", what.c_str(),
                  m.rss_kb / 1024.0, m.pss_kb / 1024.0);
    run.memory.emplace_back(text);
  };
  pid_t shell = app.shell().pid();
  line("shell (parlavox)", shell);
  for (pid_t child : testsupport::children_of(shell)) {
    std::string name = testsupport::command_name(child);
    if (name.rfind("WebKitWebProc", 0) == 0) line("WebKit web process", child);
    if (name.rfind("WebKitNetwork", 0) == 0) line("WebKit network process", child);
    if (name == "quorvin") line("engine (quorvin, idle, no key)", child);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PARLAVOX_BINARY\n", argv[0]);
    return 2;
  }
  std::string bin = fs::absolute(argv[1]).string();
  // The page reaches the engine at port 9999: a loopback of our own, or the machine's when free.
  std::unique_ptr<testsupport::PortLock> lock;
  if (!testsupport::private_loopback()) {
    lock = std::make_unique<testsupport::PortLock>(9999, 2min);
    if (!lock->held()) {
      std::printf("Shell: not measured (port 9999 stayed in use)\n");
      return 0;
    }
  }
  char tmpl[] = "/tmp/parlavox-shell-probe-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    testsupport::Desktop desktop(dir);
    if (!desktop.error().empty()) {
      std::printf("Shell: not measured (%s)\n", desktop.error().c_str());
      return 0;
    }
    std::printf("Shell (Xvfb + openbox + xcompmgr, software rendering; memory after 3 s idle)\n");
    std::vector<double> window, live;
    std::vector<std::string> memory;
    constexpr int kStarts = 5;
    for (int i = 0; i < kStarts; ++i) {
      Run r = start_once(bin, desktop, dir, i == kStarts - 1);
      if (r.window_ms >= 0) window.push_back(r.window_ms);
      if (r.live_ms >= 0) live.push_back(r.live_ms);
      if (!r.memory.empty()) memory = r.memory;
    }
    auto row = [&](const std::string& what, const std::vector<double>& v) {
      // The column is counted in characters: UTF-8 continuation bytes take none.
      int width = 44 + static_cast<int>(std::count_if(what.begin(), what.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
                  }));
      if (v.empty()) {
        std::printf("  %-*s not reached\n", width, what.c_str());
        return;
      }
      std::printf("  %-*s median %6.0f ms, min %6.0f ms, max %6.0f ms (n=%zu)\n", width,
                  what.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()), v.size());
    };
    row("start -> overlay window on the screen", window);
    row("start -> page shows \"● Live\"", live);
    for (const auto& l : memory) std::printf("%s\n", l.c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
