/*
 * Holds the macOS values that the shared audio commands read: where Homebrew may be, how to ask it
 * about the driver, what to look for in the audio report, and the script that installs the driver.
 * The script builder is reached through a pointer in the table.
 */
#include "lib/audio_profile.hpp"

namespace parlavox {
namespace {

// The path found by the caller goes straight into the install line, for example
// "/opt/homebrew/bin/brew install --cask blackhole-2ch", so the script does not look brew up on
// PATH. The final read holds the script until Enter is pressed.
std::string macos_script(const std::string& brew) {
  return "#!/bin/bash\n"
         "echo 'Installing BlackHole 2ch audio driver...'\n"
         "echo 'You may be prompted for your macOS password.'\n"
         "echo '-------------------------------------------'\n" +
         brew +
         " install --cask blackhole-2ch\n"
         "echo ''\n"
         "echo '-------------------------------------------'\n"
         "echo 'Done. You can close this window.'\n"
         "echo '(A system restart is required for the driver to load.)'\n"
         "read -p 'Press Enter to close...'\n";
}

}  // namespace

const AudioProfile& macos_profile() {
  // Built on the first call and shared afterwards, so the returned reference stays valid between
  // calls.
  static const AudioProfile p{
      .tool_paths = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"},
      .tool_name = "brew",
      .driver_path = "/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver",
      .first_query = {"list", "--cask", "blackhole-2ch"},
      .second_query = {"list", "--formula", "blackhole-2ch"},
      .version_query = {"--version"},
      .listed_word = "",
      .report_program = "system_profiler",
      .report_args = {"SPAudioDataType", "-json"},
      .loaded_text = "BlackHole 2ch",
      .configured_text = "Multi-Output Device",
      .script_path = "/tmp/install_blackhole.command",
      .installer_script = macos_script,
      .chmod_program = "chmod",
      .terminal_program = "open",
      .terminal_args = {},
      .utility_program = "open",
      .utility_args = {"-a", "Audio MIDI Setup"},
      .tool_missing = "Homebrew is not installed. Install it from Homebrew's website first.",
      .tool_run_failed = "Failed to run brew: ",
      .tool_broken = "Homebrew is installed but not working. Run `brew doctor` in Terminal.",
      .terminal_failed = "Failed to open Terminal: ",
  };
  return p;
}

}  // namespace parlavox
