// The application as built: the real engine beside the shell and the real page from the embedded
// table, on a private X desktop. The page talks to the engine on port 9999 whatever the shell
// chose, so this test runs only when that port is free.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "desktop.hpp"

namespace parlavox::e2e {
namespace {

TEST(LiveShell, PageShowsLiveFollowsTheShortcutAndQuitStopsTheEngine) {
  if (!PAGE_BUILT) GTEST_SKIP() << "the page was not built: a stand-in page is embedded";
  if (port_in_use(9999)) GTEST_SKIP() << "port 9999 is taken";
  for (const char* p : {"Xvfb", "openbox", "xdotool", "import", "tesseract"}) {
    if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is needed";
  }
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  Bundle bundle(PARLAVOX_BIN, QUORVIN_BIN);
  Shell shell(bundle.exe, shell_env(desktop, bundle, {"SIDECAR_PORT=9999"}),
              bundle.dir / "shell.log");
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = desktop.find_shell_window()) != 0; }));
  pid_t engine = 0;
  ASSERT_TRUE(wait_until([&] {
    auto running = processes_of(bundle.dir / "quorvin");
    if (!running.empty()) engine = running.front();
    return engine != 0;
  })) << shell.log();

  const std::string status = "160x36+0+0", button = "160x30+510+5";
  EXPECT_TRUE(wait_until([&] {
    return read_text(desktop, window, status, bundle.dir).find("Live") != std::string::npos;
  })) << read_text(desktop, window, status, bundle.dir)
      << shell.log();
  EXPECT_TRUE(wait_until([&] {
    return read_text(desktop, window, button, bundle.dir).find("Off") != std::string::npos;
  })) << read_text(desktop, window, button, bundle.dir);
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(wait_until([&] {
    return read_text(desktop, window, button, bundle.dir).find("On") != std::string::npos;
  })) << read_text(desktop, window, button, bundle.dir);
  desktop.run("xdotool key super+backslash");
  EXPECT_TRUE(wait_until([&] {
    return read_text(desktop, window, button, bundle.dir).find("Off") != std::string::npos;
  }));

  // Parlavox > Quit from the overlay's context menu: the engine is gone within 2.5 seconds.
  ASSERT_TRUE(desktop.choose_quit(shell.pid(), 1500, 500));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !process_alive(engine); }, 10s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2500ms + 500ms);  // 1 s connect limit at most, 1.5 s wait, then the kill
  auto st = shell.wait_exit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

}  // namespace
}  // namespace parlavox::e2e
