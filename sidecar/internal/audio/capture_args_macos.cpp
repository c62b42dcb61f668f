/*
 * Builds the ffmpeg arguments for recording one AVFoundation device; nothing stands before the
 * colon, so no video is opened: device 3 becomes ":3".
 */
#include "audio/capture_args.hpp"

namespace quorvin::audio::avfoundation {

std::vector<std::string> ffmpegArgs(std::int64_t device) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "avfoundation",
          "-i",
          ":" + std::to_string(device),
          "-ar",
          "24000",
          "-ac",
          "1",
          "-f",
          "s16le",
          "pipe:1"};
}

}  // namespace quorvin::audio::avfoundation
