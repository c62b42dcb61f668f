#include "ocr/screenshot.hpp"

namespace quorvin::ocr::macos {

// No shutter sound, PNG format, into `file`.
std::vector<std::string> screenshot_command(const std::string& file) {
  return {"screencapture", "-x", "-t", "png", file};
}

}  // namespace quorvin::ocr::macos
