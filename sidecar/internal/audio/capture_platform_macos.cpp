/*
 * Routes the platform's argument list and default device to the AVFoundation variants, device 0.
 */
#include "audio/capture_args.hpp"

namespace quorvin::audio {

std::vector<std::string> platformFfmpegArgs(std::int64_t device) {
  return avfoundation::ffmpegArgs(device);
}
std::int64_t platformDefaultDevice() {
  return avfoundation::kDefaultDevice;
}

}  // namespace quorvin::audio
