/*
 * Routes the platform's argument list and default device to the PulseAudio variants.
 */
#include "audio/capture_args.hpp"

namespace quorvin::audio {

std::vector<std::string> platformFfmpegArgs(std::int64_t device) {
  return pulse::ffmpegArgs(device);
}
std::int64_t platformDefaultDevice() {
  return pulse::kDefaultDevice;
}

}  // namespace quorvin::audio
