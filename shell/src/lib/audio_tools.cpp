/*
 * Answers the audio-driver commands by running the programs named in a profile and turning their
 * exit status and output into a word, null or an error. The checks run a program to its end and
 * read what it printed, while the terminal and the set-up utility are merely started. Installation
 * goes through a fixed chain: find the tool, prove it works, see whether the driver is listed,
 * write the script, make it executable, hand it over. The first step that fails ends the chain
 * with its own message.
 */
#include "lib/audio_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/child_process.hpp"
#include "lib/text.hpp"

namespace parlavox {
namespace {

// A broken link counts as no entry.
bool entry_exists(const std::string& path) {
  struct stat st;
  // Succeeds for folders as well as files, which matters because the macOS driver is a bundle
  // folder.
  return ::stat(path.c_str(), &st) == 0;
}

// A failed query lists nothing, whatever it printed. With the word "installed" set, "installed\n"
// matches after trimming and "config-files" does not. The trimmed view points into text, so text
// must outlive it.
bool lists_driver(const AudioProfile& p, const RunOutcome& r) {
  if (!r.succeeded) return false;
  std::string text = utf8_lossy(r.out);
  std::string_view trimmed = trim_space(text);
  if (p.listed_word.empty()) return !trimmed.empty();
  return trimmed == p.listed_word;
}

// A write may take fewer bytes than asked, so the loop continues from the count already done. On
// failure errno is left for the caller to report.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string find_brew(const AudioProfile& profile) {
  for (const auto& path : profile.tool_paths)
    if (entry_exists(path)) return path;
  return profile.tool_name;
}

CommandResult check_blackhole(const AudioProfile& profile) {
  if (!entry_exists(profile.driver_path)) return CommandResult::word("not_installed");
  std::string brew = find_brew(profile);
  for (const auto* query : {&profile.first_query, &profile.second_query}) {
    RunOutcome r = run_and_wait(brew, *query);
    // A tool that cannot be started is an error here, since nothing was learned about the driver.
    if (!r.started) return CommandResult::fail(r.start_error);
    if (lists_driver(profile, r)) return CommandResult::word("installed");
  }
  return CommandResult::word("not_installed");
}

CommandResult check_midi_device(const AudioProfile& profile) {
  RunOutcome r = run_and_wait(profile.report_program, profile.report_args);
  if (!r.started) return CommandResult::fail(r.start_error);
  if (!r.succeeded) return CommandResult::fail("Failed to query audio devices");
  std::string report = utf8_lossy(r.out);
  // The loaded text is tested first, so a report with just the configured text still means not
  // loaded. On Linux both texts are ".monitor", so the answer there is configured or not loaded.
  if (report.find(profile.loaded_text) == std::string::npos)
    return CommandResult::word("blackhole_not_loaded");
  if (report.find(profile.configured_text) != std::string::npos)
    return CommandResult::word("configured");
  return CommandResult::word("not_configured");
}

CommandResult install_blackhole(const AudioProfile& profile) {
  std::string brew = find_brew(profile);
  // A bare tool name is tested as a path here, not searched for on PATH.
  if (!entry_exists(brew)) return CommandResult::fail(profile.tool_missing);

  RunOutcome version = run_and_wait(brew, profile.version_query);
  if (!version.started) return CommandResult::fail(profile.tool_run_failed + version.start_error);
  if (!version.succeeded) return CommandResult::fail(profile.tool_broken);

  // Here a query that cannot start only means "not listed".
  for (const auto* query : {&profile.first_query, &profile.second_query}) {
    if (lists_driver(profile, run_and_wait(brew, *query)))
      return CommandResult::word("already_installed");
  }

  // The script lives in a folder anyone can write to: whatever stands at the path goes, and the
  // new file is created exclusively without following links, so nobody else's file is written.
  const std::string& path = profile.script_path;
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return CommandResult::fail("Failed to create script: " + std::string(std::strerror(errno)));
  bool written = write_all(fd, profile.installer_script(brew));
  // Saved before close, which may overwrite errno.
  int write_errno = errno;
  ::close(fd);
  if (!written)
    return CommandResult::fail("Failed to write script: " +
                               std::string(std::strerror(write_errno)));

  // The file was created without execute permission, so this must come before the hand-over. Just
  // a failure to start chmod is reported, not its exit status.
  RunOutcome chmod = run_and_wait(profile.chmod_program, {"+x", path});
  if (!chmod.started) return CommandResult::fail("Failed to chmod script: " + chmod.start_error);

  // Works on a copy, because the profile is shared and the script path has to come last.
  std::vector<std::string> args = profile.terminal_args;
  args.push_back(path);
  if (auto err = start_program(profile.terminal_program, args))
    return CommandResult::fail(profile.terminal_failed + *err);
  return CommandResult::word("terminal_opened");
}

CommandResult open_audio_midi_setup(const AudioProfile& profile) {
  if (auto err = start_program(profile.utility_program, profile.utility_args))
    return CommandResult::fail(*err);
  return CommandResult::null();
}

}  // namespace parlavox
