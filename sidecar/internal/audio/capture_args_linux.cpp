#include "audio/capture_args.hpp"

namespace quorvin::audio::pulse {

std::vector<std::string> ffmpegArgs(std::int64_t device) {
  std::string source = device < 0 ? kDefaultMonitor : std::to_string(device);
  // The pulse input's timestamps jitter; without re-stamping them by sample count ffmpeg drops
  // samples as "non monotonically increasing dts".
  return {"-hide_banner",    "-loglevel", "error", "-f",  "pulse", "-i", source,  "-af",
          "asetpts=N/SR/TB", "-ar",       "24000", "-ac", "1",     "-f", "s16le", "pipe:1"};
}

}  // namespace quorvin::audio::pulse
