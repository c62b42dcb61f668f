// The audio-driver commands: is the loopback driver installed, is the audio system set up to feed
// it, install it in a terminal window, open the sound set-up utility.
#pragma once

#include <string>

#include "lib/audio_profile.hpp"
#include "lib/command_result.hpp"

namespace parlavox {

// The first tool path with an entry (links followed), else the tool's bare name.
std::string find_brew(const AudioProfile& profile = host_profile());

// "installed" or "not_installed".
CommandResult check_blackhole(const AudioProfile& profile = host_profile());
// "configured", "not_configured" or "blackhole_not_loaded".
CommandResult check_midi_device(const AudioProfile& profile = host_profile());
// "already_installed" or "terminal_opened".
CommandResult install_blackhole(const AudioProfile& profile = host_profile());
// null once the utility has started.
CommandResult open_audio_midi_setup(const AudioProfile& profile = host_profile());

}  // namespace parlavox
