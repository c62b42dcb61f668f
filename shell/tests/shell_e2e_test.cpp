// The shell as a user meets it, on a private X desktop: the overlay's place and window state, the
// engine beside it, the shortcuts, the page's bridge, and the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "click_target.hpp"
#include "desktop.hpp"

namespace parlavox::e2e {
namespace {

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ShellOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::have_program("Xvfb") || !testsupport::have_program("openbox") ||
        !testsupport::have_program("xdotool")) {
      GTEST_SKIP() << "Xvfb, openbox and xdotool are needed";
    }
    ASSERT_TRUE(desktop.ok());
  }

  // Starts the shell from `bundle` and waits for its overlay window.
  void start(Bundle& bundle, std::vector<std::string> env = {}) {
    port = free_port();
    env.push_back("SIDECAR_PORT=" + std::to_string(port));
    env.push_back("PARLAVOX_LOG=parlavox_lib=debug");
    shell = std::make_unique<Shell>(bundle.exe, shell_env(desktop, bundle, env),
                                    bundle.dir / "shell.log");
    ASSERT_GT(shell->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return (window = desktop.find_shell_window()) != 0; }))
        << shell->log();
    // The engine's first line in the log: the setup step, which starts the engine just before it
    // registers the shortcuts, is over.
    ASSERT_TRUE(wait_until([&] { return shell->log().find("[sidecar] ") != std::string::npos; }))
        << shell->log();
  }

  std::string state() {
    return desktop.run("xprop -id " + std::to_string(window) + " _NET_WM_STATE");
  }

  Desktop desktop;
  std::unique_ptr<Shell> shell;
  unsigned long window = 0;
  std::uint16_t port = 0;
};

TEST_F(ShellOnDesktop, OverlayAtTheRightEdgeAboveOnEveryDesktopWithTheEngineBesideIt) {
  Bundle bundle(PARLAVOX_BIN, STANDIN_BIN);
  start(bundle);

  // 800 x 864, 20 pixels from the right edge of 1920 x 1080, centred vertically.
  ASSERT_TRUE(wait_until([&] {
    auto g = geometry(desktop, window);
    return g.viewable && g.x == 1100 && g.y == 108;
  })) << desktop.run("xwininfo -id " + std::to_string(window));
  auto g = geometry(desktop, window);
  EXPECT_EQ(g.width, 800);
  EXPECT_EQ(g.height, 864);
  ASSERT_TRUE(wait_until([&] { return state().find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_NE(state().find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
  EXPECT_NE(state().find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos);
  EXPECT_NE(
      desktop.run("xprop -id " + std::to_string(window) + " _NET_WM_DESKTOP").find("4294967295"),
      std::string::npos);
  // It did not take the focus when it appeared.
  EXPECT_NE(desktop.active_window(), window);

  // The engine: "--port" and the port, the three variables set (empty here), its lines logged.
  ASSERT_TRUE(wait_until([&] { return bundle.engine_pid().has_value(); }));
  auto launch = read_file(bundle.records / "launch.txt");
  EXPECT_NE(launch.find("arg=--port\narg=" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(launch.find("env:OPENAI_API_KEY=\n"), std::string::npos) << launch;
  EXPECT_NE(launch.find("env:DATABASE_URL=\n"), std::string::npos);
  EXPECT_NE(launch.find("env:BUNDLED_TOOLS_DIR=\n"), std::string::npos);
  ASSERT_TRUE(wait_until([&] {
    return shell->log().find("[sidecar]   indented line\n") != std::string::npos;
  })) << shell->log();
  EXPECT_NE(shell->log().find("DEBUG parlavox_lib] [sidecar] standin: listening on " +
                              std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_EQ(shell->log().find("bad "), std::string::npos);
}

TEST_F(ShellOnDesktop, ShortcutsHideAndShowAndLetClicksThrough) {
  Bundle bundle(PARLAVOX_BIN, STANDIN_BIN);
  start(bundle);
  ASSERT_TRUE(wait_until([&] { return geometry(desktop, window).x == 1100; }));
  const auto root = desktop.root();

  desktop.run("xdotool key super+slash");
  ASSERT_TRUE(wait_until([&] { return !geometry(desktop, window).viewable; })) << shell->log();
  desktop.run("xdotool key super+slash");
  ASSERT_TRUE(wait_until([&] { return geometry(desktop, window).viewable; }));
  // Shown again in its place, still above the others and on every desktop.
  ASSERT_TRUE(wait_until([&] { return state().find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_EQ(geometry(desktop, window).x, 1100);
  EXPECT_EQ(geometry(desktop, window).y, 108);

  EXPECT_NE(desktop.window_at(1500, 500), root);
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(wait_until([&] { return desktop.window_at(1500, 500) == root; }));
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(wait_until([&] { return desktop.window_at(1501, 501) != root; }));

  // Another application's window under the overlay: the overlay takes the pointer there.
  ClickTarget below(desktop.display(), 1300, 300, 400, 400);
  ASSERT_TRUE(below.ok());
  ASSERT_TRUE(wait_until([&] { return geometry(desktop, below.id()).viewable; }));
  ASSERT_TRUE(wait_until([&] { return state().find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_NE(desktop.window_at(1500, 500), below.frame());

  // Click-through on, then the overlay hidden and shown again: clicks still reach the window
  // below, however the window manager framed the overlay anew.
  desktop.run("xdotool key super+backslash");
  ASSERT_TRUE(wait_until([&] { return desktop.window_at(1500, 500) == below.frame(); }));
  desktop.run("xdotool key super+slash");
  ASSERT_TRUE(wait_until([&] { return !geometry(desktop, window).viewable; }));
  desktop.run("xdotool key super+slash");
  ASSERT_TRUE(wait_until([&] { return geometry(desktop, window).viewable; }));
  EXPECT_TRUE(wait_until([&] { return desktop.window_at(1500, 500) == below.frame(); }, 5s))
      << desktop.run("xwininfo -tree -root");
  desktop.run("xdotool mousemove 1502 502 click 1");
  EXPECT_TRUE(wait_until([&] { return below.presses() == 1; }));

  // Off again: the overlay takes the pointer back.
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(wait_until([&] { return desktop.window_at(1503, 503) != below.frame(); }));
}

TEST_F(ShellOnDesktop, QuitFromTheMenuStopsTheEngineOnceAndExits) {
  Bundle bundle(PARLAVOX_BIN, STANDIN_BIN);
  start(bundle);
  ASSERT_TRUE(wait_until([&] { return bundle.engine_pid().has_value(); }));
  pid_t engine = *bundle.engine_pid();
  ASSERT_TRUE(process_alive(engine));

  // The overlay's context menu holds the application menu: Parlavox > Quit.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop.choose_quit(shell->pid(), 1500, 500));
  auto status = shell->wait_exit(10s);
  ASSERT_TRUE(status) << shell->log();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(bundle.requests(),
            std::vector<std::string>{"POST /shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                     "Content-Length: 0\r\nConnection: close\r\n\r\n"});
  EXPECT_FALSE(process_alive(engine));
  EXPECT_GE(took, 1500ms);  // the fixed wait after the request
}

TEST_F(ShellOnDesktop, EndOfSessionSignalStopsTheEngineToo) {
  Bundle bundle(PARLAVOX_BIN, STANDIN_BIN);
  start(bundle);
  ASSERT_TRUE(wait_until([&] { return bundle.engine_pid().has_value(); }));
  pid_t engine = *bundle.engine_pid();
  kill(shell->pid(), SIGTERM);
  auto status = shell->wait_exit(10s);
  ASSERT_TRUE(status) << shell->log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(bundle.requests().size(), 1u);
  EXPECT_FALSE(process_alive(engine));
}

TEST_F(ShellOnDesktop, PageBridgeCommandsEventsAndTheCapability) {
  Bundle bundle(PROBE_BIN, STANDIN_BIN);
  bundle.install_opener();
  start(bundle);
  ASSERT_TRUE(wait_until([&] { return has(bundle.opened_lines(), "ready"); })) << shell->log();
  // Each report is a detached opener of its own: they may land in any order.
  for (const char* want : {
           "step:unknown:err:Command Quit not found",
           "step:outside:err:window.close not allowed",
           "step:shell-open:err:shell.open is switched off in the configuration",
           "step:bad-args:err:invalid args `height` for command `set_window_height`: invalid type: "
           "floating point `62.5`, expected u32",
           "step:name:ok:\"Parlavox\"",
           "step:zero-height:ok:\"800x16\"",  // held to the configured minimum
           "step:height:ok:null",
       }) {
    EXPECT_TRUE(wait_until([&] { return has(bundle.opened_lines(), want); })) << want;
  }
  ASSERT_TRUE(wait_until([&] {
    auto g = geometry(desktop, window);
    return g.width == 800 && g.height == 62;
  })) << desktop.run("xwininfo -id " + std::to_string(window));

  // The shortcut's state reaches the page as the event's JSON boolean.
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(
      wait_until([&] { return has(bundle.opened_lines(), "event:click-through-changed:true"); }));
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(
      wait_until([&] { return has(bundle.opened_lines(), "event:click-through-changed:false"); }));

  // A click reaches the page and focuses the window; the page then minimises it.
  auto g = geometry(desktop, window);
  desktop.run("xdotool mousemove " + std::to_string(g.x + 400) + " " + std::to_string(g.y + 31) +
              " click 1");
  EXPECT_TRUE(wait_until([&] { return has(bundle.opened_lines(), "clicked"); }));
  EXPECT_TRUE(wait_until([&] { return has(bundle.opened_lines(), "focus:true"); }));
  EXPECT_TRUE(wait_until([&] { return has(bundle.opened_lines(), "step:minimize:ok:undefined"); }))
      << read_file(bundle.opened());
  EXPECT_TRUE(wait_until([&] {
    return desktop.run("xprop -id " + std::to_string(window) + " WM_STATE").find("Iconic") !=
           std::string::npos;
  }));
}

TEST_F(ShellOnDesktop, BuildFailsWithoutADisplayBeforeAnyEngineStarts) {
  Bundle bundle(PARLAVOX_BIN, STANDIN_BIN);
  auto env = shell_env(desktop, bundle, {});
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }),
            env.end());
  Shell s(bundle.exe, env, bundle.dir / "shell.log");
  auto status = s.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
  EXPECT_NE(s.log().find("Failed to build Parlavox: "), std::string::npos) << s.log();
  EXPECT_FALSE(fs::exists(bundle.records / "launch.txt"));
}

}  // namespace
}  // namespace parlavox::e2e
