#include "lib/audio_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "lib/child_process.hpp"
#include "shell/standins.hpp"

namespace parlavox {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for_lines;
using testing::write_file;
using testing::write_program;

// The platform's profile with its fixed paths moved into a private folder; programs named
// without a path are found on a PATH that holds only the folder's stand-ins.
class AudioTools : public ::testing::Test {
 protected:
  // Starts from the real macOS table and moves just the file locations, so queries, texts and
  // program names are tested as they stand. Neither brew path has an entry yet; a test adds what
  // it needs.
  AudioTools() : path_env_("PATH", dir_ / "bin") {
    mac_ = macos_profile();
    mac_.tool_paths = {dir_ / "opt/homebrew/bin/brew", dir_ / "usr/local/bin/brew"};
    mac_.driver_path = dir_ / "Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver";
    mac_.script_path = dir_ / "tmp/install_blackhole.command";
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "tmp");
  }

  std::string log() const { return dir_ / "log"; }
  std::string logged() const { return read_file(log()); }
  // An empty folder is enough, because the command checks that an entry exists and does not look
  // inside.
  void add_driver() { std::filesystem::create_directories(mac_.driver_path); }

  // A brew at `path` that answers each query with its own output and exit code.
  void brew_at(const std::string& path, const std::string& cask, int cask_rc,
               const std::string& formula, int formula_rc, int version_rc = 0) {
    // The script picks its answer by the first two arguments. A version query has no second one,
    // so its pattern is "--version" with a trailing space. Anything unexpected exits with 3. The
    // answers are printf formats, which is why callers write a doubled backslash before n: the
    // shell, not C++, turns it into a line break.
    write_program(path, log(),
                  "case \"$1 $2\" in\n"
                  "  'list --cask') printf '" +
                      cask + "'; exit " + std::to_string(cask_rc) +
                      ";;\n"
                      "  'list --formula') printf '" +
                      formula + "'; exit " + std::to_string(formula_rc) +
                      ";;\n"
                      "  '--version ') echo 'Homebrew 4.2.0'; exit " +
                      std::to_string(version_rc) +
                      ";;\n"
                      "esac\nexit 3",
                  "brew");
  }
  void real_chmod() { write_program(dir_ / "bin/chmod", log(), "exec /bin/chmod \"$@\""); }
  void opener() { write_program(dir_ / "bin/open", log(), "exit 0"); }

  // Must be declared before path_env_, whose initializer uses it. Members are destroyed in
  // reverse, so PATH is restored before the folder object goes.
  TempDir dir_;
  ScopedEnv path_env_;
  AudioProfile mac_;
};

TEST_F(AudioTools, FindBrewTakesTheFirstPathWithAnEntry) {
  EXPECT_EQ(find_brew(mac_), "brew");

  std::filesystem::create_directories(dir_ / "opt/homebrew/bin");
  // The link itself exists but its target does not, so a check that did not follow links would
  // wrongly choose this path.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), mac_.tool_paths[0].c_str()), 0);
  brew_at(mac_.tool_paths[1], "", 1, "", 1);
  EXPECT_EQ(find_brew(mac_), mac_.tool_paths[1]) << "a broken link is no entry";

  std::filesystem::remove(mac_.tool_paths[0]);
  brew_at(mac_.tool_paths[0], "", 1, "", 1);
  EXPECT_EQ(find_brew(mac_), mac_.tool_paths[0]);
}

TEST_F(AudioTools, CheckWithoutDriverBundleRunsNoBrew) {
  // Both queries would report the driver, so the empty log and the "not_installed" answer show
  // that the missing bundle alone decided.
  brew_at(mac_.tool_paths[0], "blackhole-2ch\\n", 0, "blackhole-2ch\\n", 0);
  auto r = check_blackhole(mac_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.word(), "not_installed");
  EXPECT_EQ(logged(), "");
}

TEST_F(AudioTools, CheckAsksCaskThenFormula) {
  // The two outputs and exit codes to serve, the word expected, and how many queries should have
  // run: 1 when the cask answer settles it, 2 when the formula is asked too.
  struct Case {
    std::string cask;
    int cask_rc;
    std::string formula;
    int formula_rc;
    std::string word;
    int runs;
  };
  // In the third row the cask query succeeds but prints just white space, so it counts as empty
  // and the formula query decides. The last row prints multi-byte UTF-8 spaces through octal
  // escapes, which trimming has to remove as well.
  const Case cases[] = {
      {"blackhole-2ch\\n", 0, "", 1, "installed", 1},
      {"", 1, "blackhole-2ch\\n", 0, "installed", 2},
      {" \\n\\t\\r\\n", 0, "blackhole-2ch", 0, "installed", 2},
      {"blackhole-2ch\\n", 1, "", 0, "not_installed", 2},  // a failed query lists nothing
      {" \\n", 0, "\\t\\n", 0, "not_installed", 2},
      {"\\302\\240\\n", 0, "\\342\\200\\203", 0, "not_installed", 2},  // Unicode spaces only
  };
  add_driver();
  for (const auto& c : cases) {
    // Each row starts with a fresh log; otherwise lines from the row before would break the exact
    // comparison.
    std::filesystem::remove(log());
    brew_at(mac_.tool_paths[1], c.cask, c.cask_rc, c.formula, c.formula_rc);
    auto r = check_blackhole(mac_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.word(), c.word) << c.cask << " / " << c.formula;
    std::string expect = "brew|list|--cask|blackhole-2ch|\n";
    if (c.runs == 2) expect += "brew|list|--formula|blackhole-2ch|\n";
    EXPECT_EQ(logged(), expect);
  }
}

TEST_F(AudioTools, BrewAtBothPathsUsesTheFirst) {
  add_driver();
  write_program(mac_.tool_paths[0], log(), "echo blackhole-2ch", "first");
  write_program(mac_.tool_paths[1], log(), "echo blackhole-2ch", "second");
  EXPECT_EQ(check_blackhole(mac_).word(), "installed");
  EXPECT_EQ(logged(), "first|list|--cask|blackhole-2ch|\n");
}

TEST_F(AudioTools, BrewOnlyOnTheSearchPath) {
  add_driver();
  // No tool path has an entry, so the bare name is run, and PATH has no brew either. The start
  // failure comes back as the system's error text.
  auto r = check_blackhole(mac_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(install_blackhole(mac_).error(),
            "Homebrew is not installed. Install it from Homebrew's website first.");

  // Once brew is on PATH the check works through the bare name.
  write_program(dir_ / "bin/brew", log(), "echo blackhole-2ch");
  EXPECT_EQ(check_blackhole(mac_).word(), "installed");
}

TEST_F(AudioTools, CheckFailsWhenTheFormulaQueryCannotStart) {
  add_driver();
  // The first run removes the program, so the second one cannot start.
  write_program(mac_.tool_paths[0], log(), "/bin/rm \"$0\"; exit 1", "brew");
  // The tool path is chosen once, before the loop, so the second query still goes to the removed
  // file. The result is an error, not "not_installed".
  auto r = check_blackhole(mac_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(AudioTools, AudioReportWords) {
  struct Case {
    std::string report;
    int rc;
    bool ok;
    std::string answer;
  };
  // The search is for plain text: order does not matter, but case does, and "BlackHole 16ch" does
  // not match "BlackHole 2ch". In the last row both texts are present, yet the exit code 1 wins
  // and the report is not read.
  const Case cases[] = {
      {R"({"_name":"BlackHole 2ch"},{"_name":"Multi-Output Device"})", 0, true, "configured"},
      {R"({"_name":"Multi-Output Device"},{"_name":"Speakers"},{"x":"BlackHole 2ch"})", 0, true,
       "configured"},
      {R"({"_name":"BlackHole 2ch"},{"_name":"multi-output device"})", 0, true, "not_configured"},
      {R"({"_name":"blackhole 2ch"},{"_name":"Multi-Output Device"})", 0, true,
       "blackhole_not_loaded"},
      {R"({"_name":"BlackHole 16ch"})", 0, true, "blackhole_not_loaded"},
      {"BlackHole 2ch Multi-Output Device", 1, false, "Failed to query audio devices"},
  };
  for (const auto& c : cases) {
    // The report is passed as an argument to '%s', so printf copies it without treating its
    // characters as a format.
    write_program(dir_ / "bin/system_profiler", log(),
                  "printf '%s' '" + c.report + "'; exit " + std::to_string(c.rc));
    auto r = check_midi_device(mac_);
    ASSERT_EQ(r.ok(), c.ok) << c.report;
    EXPECT_EQ(c.ok ? *r.word() : r.error(), c.answer) << c.report;
  }
  // The log has grown over all rows, so just its first line is compared.
  std::string runs = logged();
  EXPECT_EQ(runs.substr(0, runs.find('\n') + 1), "system_profiler|SPAudioDataType|-json|\n");
  std::filesystem::remove(dir_ / "bin/system_profiler");
  EXPECT_EQ(check_midi_device(mac_).error(), "No such file or directory");
}

TEST_F(AudioTools, InstallWritesTheScriptAndHandsItToTheTerminal) {
  // Both queries exit with 1, so the driver counts as not listed and installation goes ahead.
  brew_at(mac_.tool_paths[0], "", 1, "", 1);
  real_chmod();
  opener();
  auto r = install_blackhole(mac_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.word(), "terminal_opened");

  const std::string& script = mac_.script_path;
  EXPECT_EQ(read_file(script),
            "#!/bin/bash\n"
            "echo 'Installing BlackHole 2ch audio driver...'\n"
            "echo 'You may be prompted for your macOS password.'\n"
            "echo '-------------------------------------------'\n" +
                mac_.tool_paths[0] +
                " install --cask blackhole-2ch\n"
                "echo ''\n"
                "echo '-------------------------------------------'\n"
                "echo 'Done. You can close this window.'\n"
                "echo '(A system restart is required for the driver to load.)'\n"
                "read -p 'Press Enter to close...'\n");
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // A plain +x follows the umask. With a umask such as 022, 0600 gains execute for owner, group
  // and others and becomes 0711.
  EXPECT_EQ(st.st_mode & 0777, 0711u) << "created 0600, then chmod +x";
  // The terminal program is not waited for, so its line may arrive after the command has returned;
  // the wait is for five lines in all.
  EXPECT_EQ(wait_for_lines(log(), 5),
            "brew|--version|\n"
            "brew|list|--cask|blackhole-2ch|\n"
            "brew|list|--formula|blackhole-2ch|\n"
            "chmod|+x|" +
                script +
                "|\n"
                "open|" +
                script + "|\n");
}

TEST_F(AudioTools, InstallReplacesALinkWithoutTouchingItsTarget) {
  brew_at(mac_.tool_paths[0], "", 1, "", 1);
  real_chmod();
  opener();
  std::string victim = dir_ / "victim";
  write_file(victim, "precious\n", 0644);
  // A link at the script path would send a careless write into the victim file. Its content and
  // mode are checked afterwards.
  ASSERT_EQ(::symlink(victim.c_str(), mac_.script_path.c_str()), 0);

  ASSERT_EQ(install_blackhole(mac_).word(), "terminal_opened");
  EXPECT_EQ(read_file(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // lstat looks at the entry itself, so this proves the link was replaced by a regular file, where
  // stat would follow a link.
  ASSERT_EQ(::lstat(mac_.script_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(mac_.script_path).substr(0, 12), "#!/bin/bash\n");
  // Lets the opener finish its log line before the test folder is removed.
  wait_for_lines(log(), 5);
}

TEST_F(AudioTools, InstallWhenAlreadyListedDoesNothingMore) {
  // The driver bundle is not looked at: Homebrew's word is enough.
  brew_at(mac_.tool_paths[0], "", 1, "blackhole-2ch\\n", 0);
  // Both later programs are available, so their absence from the log means the command stopped by
  // choice and not through a failure.
  real_chmod();
  opener();
  EXPECT_EQ(install_blackhole(mac_).word(), "already_installed");
  EXPECT_FALSE(std::filesystem::exists(mac_.script_path));
  EXPECT_EQ(
      logged(),
      "brew|--version|\nbrew|list|--cask|blackhole-2ch|\nbrew|list|--formula|blackhole-2ch|\n");
}

// Each row lets the chain get one step further than the row before, so every message belongs to a
// different step.
TEST_F(AudioTools, InstallFailures) {
  const std::string brew = mac_.tool_paths[1];
  struct Case {
    std::string name;
    // Sets the scene for one row, after the shared folders have been rebuilt.
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"version query fails", [&] { brew_at(brew, "", 1, "", 1, 1); },
       "Homebrew is installed but not working. Run `brew doctor` in Terminal."},
      {"brew cannot start",
       [&] {
         // The file is still there, so the entry check passes, but without execute permission it
         // cannot be started. That separates this message from the one for a missing tool.
         brew_at(brew, "", 1, "", 1);
         ::chmod(brew.c_str(), 0644);
       },
       "Failed to run brew: Permission denied"},
      {"no script folder",
       [&] {
         brew_at(brew, "", 1, "", 1);
         // brew still answers, so the first step to fail is creating the script in the missing
         // folder.
         std::filesystem::remove_all(dir_ / "tmp");
       },
       "Failed to create script: No such file or directory"},
      {"no chmod", [&] { brew_at(brew, "", 1, "", 1); },
       "Failed to chmod script: No such file or directory"},
      {"no opener",
       [&] {
         // chmod is present and open is not, so the script is written and made executable before
         // the hand-over fails.
         brew_at(brew, "", 1, "", 1);
         real_chmod();
       },
       "Failed to open Terminal: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "tmp");
    c.arrange();
    auto r = install_blackhole(mac_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(AudioTools, ChmodExitStatusIsNotLookedAt) {
  brew_at(mac_.tool_paths[0], "", 1, "", 1);
  // chmod starts but reports failure; the script is still handed over, so the log gets its five
  // lines as usual.
  write_program(dir_ / "bin/chmod", log(), "exit 1");
  opener();
  EXPECT_EQ(install_blackhole(mac_).word(), "terminal_opened");
  wait_for_lines(log(), 5);
}

TEST_F(AudioTools, OpenAudioMidiSetupStartsTheUtility) {
  opener();
  auto r = open_audio_midi_setup(mac_);
  ASSERT_TRUE(r.ok());
  // Success here carries null, which shows as an empty optional and not as an empty word.
  EXPECT_EQ(r.word(), std::nullopt);
  EXPECT_EQ(wait_for_lines(log(), 1), "open|-a|Audio MIDI Setup|\n");

  std::filesystem::remove(dir_ / "bin/open");
  EXPECT_EQ(open_audio_midi_setup(mac_).error(), "No such file or directory");
}

// The Linux profile asks dpkg whether a sound server is installed: "config-files" (removed, its
// settings kept) is output too, so only the word "installed" lists the package.
TEST_F(AudioTools, LinuxProfileCountsOnlyInstalledPackages) {
  // Works on a copy of the shared Linux table, with its file locations moved into the test folder
  // as for macOS.
  AudioProfile lin = linux_profile();
  lin.tool_paths = {dir_ / "usr/bin/dpkg-query"};
  lin.driver_path = dir_ / "usr/bin/pactl";
  lin.script_path = dir_ / "tmp/install_loopback.sh";
  write_file(lin.driver_path, "", 0755);
  // The third argument is the package name, so one script can give a separate answer for each of
  // the two queries.
  auto dpkg = [&](const std::string& pulse, const std::string& pipewire) {
    write_program(lin.tool_paths[0], log(),
                  "case \"$3\" in pulseaudio) printf '" + pulse + "';; pipewire-pulse) printf '" +
                      pipewire + "';; esac",
                  "dpkg-query");
  };
  // "config-files" is not the listed word, so the second query is needed and settles it.
  dpkg("config-files", "installed");
  EXPECT_EQ(check_blackhole(lin).word(), "installed");
  // "not-installed" contains the word "installed" but is not equal to it, so the whole output has
  // to be compared.
  dpkg("config-files", "not-installed");
  EXPECT_EQ(check_blackhole(lin).word(), "not_installed");

  real_chmod();
  write_program(dir_ / "bin/x-terminal-emulator", log(), "exit 0");
  // Drops the lines logged by the two checks above, so that the five lines below come from the
  // installation alone.
  std::filesystem::remove(log());
  EXPECT_EQ(install_blackhole(lin).word(), "terminal_opened");
  EXPECT_EQ(wait_for_lines(log(), 5),
            "dpkg-query|--version|\n"
            "dpkg-query|--show|--showformat=${db:Status-Status}|pulseaudio|\n"
            "dpkg-query|--show|--showformat=${db:Status-Status}|pipewire-pulse|\n"
            "chmod|+x|" +
                lin.script_path +
                "|\n"
                "x-terminal-emulator|-e|" +
                lin.script_path + "|\n");
  // The line breaks around the searched text make sure the command stands on a line of its own in
  // the script.
  std::string script = read_file(lin.script_path);
  EXPECT_NE(script.find("\nsudo apt-get install pulseaudio pulseaudio-utils\n"), std::string::npos);
}

// The real dpkg-query understands the status field the Linux profile asks for.
TEST(AudioToolsLinux, DpkgQueryReportsTheStatusWord) {
  if (!std::filesystem::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "not a Debian system";
  // Asks about the dpkg package itself, which a Debian system has installed. The format adds no
  // line break, so the raw output equals the word without trimming.
  auto r =
      run_and_wait("/usr/bin/dpkg-query", {"--show", "--showformat=${db:Status-Status}", "dpkg"});
  ASSERT_TRUE(r.succeeded);
  EXPECT_EQ(r.out, "installed");
}

}  // namespace
}  // namespace parlavox
