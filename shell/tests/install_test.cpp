// The application as a user installs it: `cmake --install` of this build into a private prefix,
// then the installed command started on a private X desktop, with the real page and engine. The
// page talks to the engine on port 9999, so this test runs only when that port is free.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "desktop.hpp"

namespace parlavox::e2e {
namespace {

// Width and height from a PNG's header.
std::pair<int, int> png_size(const fs::path& p) {
  auto bytes = read_file(p);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
  };
  return {be32(16), be32(20)};
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) all.insert(e.path().lexically_relative(dir).string());
  }
  return all;
}

TEST(InstalledApplication, TheInstalledCommandRunsTheInstalledEngine) {
  if (!PAGE_BUILT) GTEST_SKIP() << "the page was not built: a stand-in page is embedded";
  if (port_in_use(9999)) GTEST_SKIP() << "port 9999 is taken";
  for (const char* p :
       {"Xvfb", "openbox", "xdotool", "import", "tesseract", "desktop-file-validate"}) {
    if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is needed";
  }
  Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  // For the home folder and the path of the shell's environment; its copies go unused.
  Bundle scratch(PARLAVOX_BIN, QUORVIN_BIN);
  const fs::path prefix = scratch.dir / "prefix";
  ASSERT_EQ(std::system(("env -u DESTDIR '" CMAKE_COMMAND "' --install '" BUILD_DIR "' --prefix '" +
                         prefix.string() + "' > '" + (scratch.dir / "install.log").string() + "'")
                            .c_str()),
            0)
      << read_file(scratch.dir / "install.log");

  // The engine beside the shell, the command, the desktop entry, the icons: nothing else.
  const fs::path app = prefix / "lib/parlavox";
  EXPECT_EQ(files_under(prefix),
            (std::set<std::string>{"bin/parlavox", "lib/parlavox/parlavox", "lib/parlavox/quorvin",
                                   "share/applications/parlavox.desktop",
                                   "share/icons/hicolor/32x32/apps/parlavox.png",
                                   "share/icons/hicolor/128x128/apps/parlavox.png",
                                   "share/icons/hicolor/256x256/apps/parlavox.png"}));
  EXPECT_EQ(fs::canonical(prefix / "bin/parlavox"), fs::canonical(app / "parlavox"));
  EXPECT_EQ(desktop.run("desktop-file-validate '" +
                        (prefix / "share/applications/parlavox.desktop").string() +
                        "' 2>&1 && echo valid"),
            "valid\n");
  for (int n : {32, 128, 256}) {
    auto size = std::to_string(n) + "x" + std::to_string(n);
    EXPECT_EQ(png_size(prefix / "share/icons/hicolor" / size / "apps/parlavox.png"),
              std::make_pair(n, n))
        << size;
  }

  // Started as a user starts it: the window, "● Live" from the engine, and that engine is the
  // installed copy, the shell's own child.
  Shell shell(prefix / "bin/parlavox", shell_env(desktop, scratch, {"SIDECAR_PORT=9999"}),
              scratch.dir / "shell.log");
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = desktop.find_shell_window()) != 0; }))
      << shell.log();
  pid_t engine = 0;
  ASSERT_TRUE(wait_until([&] {
    for (pid_t pid : processes_of(app / "quorvin")) {
      auto status = read_file("/proc/" + std::to_string(pid) + "/status");
      if (status.find("\nPPid:\t" + std::to_string(shell.pid()) + "\n") != std::string::npos) {
        engine = pid;
      }
    }
    return engine != 0;
  })) << shell.log();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine) + "/exe"), app / "quorvin");
  const std::string status = "160x36+0+0";
  EXPECT_TRUE(wait_until([&] {
    return read_text(desktop, window, status, scratch.dir).find("Live") != std::string::npos;
  })) << read_text(desktop, window, status, scratch.dir)
      << shell.log();

  ASSERT_TRUE(desktop.choose_quit(shell.pid(), 1500, 500));
  auto st = shell.wait_exit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_TRUE(wait_until([&] { return !process_alive(engine); }, 5s));
}

}  // namespace
}  // namespace parlavox::e2e
