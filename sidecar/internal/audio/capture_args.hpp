// ffmpeg's argument list for one capture, per platform. Both lists are built everywhere so that
// both can be tested; capture_platform_<os>.cpp picks the one this build runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvin::audio {

namespace avfoundation {
// macOS: an audio-only AVFoundation input, the device with that number.
inline constexpr std::int64_t kDefaultDevice = 0;
std::vector<std::string> ffmpegArgs(std::int64_t device);
}  // namespace avfoundation

namespace pulse {
// Linux: a PulseAudio (or PipeWire-pulse) source by index. Source indexes are never negative,
// so a negative number, the default, names the default output's monitor: the system audio.
inline constexpr std::int64_t kDefaultDevice = -1;
inline constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
std::vector<std::string> ffmpegArgs(std::int64_t device);
}  // namespace pulse

// The list and the default device of the platform this build runs on.
std::vector<std::string> platformFfmpegArgs(std::int64_t device);
std::int64_t platformDefaultDevice();

}  // namespace quorvin::audio
