#include "ocr/screenshot.hpp"

namespace quorvin::ocr {

std::vector<std::string> screenshot_command(const std::string& file) {
#ifdef __APPLE__
  return macos::screenshot_command(file);
#else
  return x11::screenshot_command(file);
#endif
}

}  // namespace quorvin::ocr
