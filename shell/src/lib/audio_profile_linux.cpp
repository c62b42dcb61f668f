#include "lib/audio_profile.hpp"

namespace parlavox {
namespace {

// On Linux the sound server (PulseAudio, or PipeWire through pipewire-pulse) stands in for the
// loopback driver: the monitor source of an output carries what the speakers play.
std::string linux_script(const std::string&) {
  return "#!/bin/bash\n"
         "echo 'Installing the PulseAudio sound server and its tools...'\n"
         "echo 'You may be prompted for your password.'\n"
         "echo '-------------------------------------------'\n"
         "sudo apt-get install pulseaudio pulseaudio-utils\n"
         "echo ''\n"
         "echo '-------------------------------------------'\n"
         "echo 'Done. You can close this window.'\n"
         "echo '(Log out and in again, or run: pulseaudio --start)'\n"
         "read -p 'Press Enter to close...'\n";
}

}  // namespace

const AudioProfile& linux_profile() {
  static const AudioProfile p{
      .tool_paths = {"/usr/bin/dpkg-query", "/bin/dpkg-query"},
      .tool_name = "dpkg-query",
      .driver_path = "/usr/bin/pactl",
      .first_query = {"--show", "--showformat=${db:Status-Status}", "pulseaudio"},
      .second_query = {"--show", "--showformat=${db:Status-Status}", "pipewire-pulse"},
      .version_query = {"--version"},
      .listed_word = "installed",
      .report_program = "pactl",
      .report_args = {"list", "short", "sources"},
      // Every output has a monitor source, so a live monitor is all the capture needs: there is
      // nothing like a multi-output device to build.
      .loaded_text = ".monitor",
      .configured_text = ".monitor",
      .script_path = "/tmp/install_loopback.sh",
      .installer_script = linux_script,
      .chmod_program = "chmod",
      .terminal_program = "x-terminal-emulator",
      .terminal_args = {"-e"},
      .utility_program = "pavucontrol",
      .utility_args = {},
      .tool_missing = "dpkg-query is not installed. The audio set-up needs a Debian-based system.",
      .tool_run_failed = "Failed to run dpkg-query: ",
      .tool_broken = "dpkg-query is installed but not working.",
      .terminal_failed = "Failed to open a terminal: ",
  };
  return p;
}

const AudioProfile& host_profile() {
#if defined(__APPLE__)
  return macos_profile();
#else
  return linux_profile();
#endif
}

}  // namespace parlavox
