#include "ocr/screenshot.hpp"

namespace quorvin::ocr::x11 {

// The root window is the whole screen; -silent drops the bell, and "png:" fixes the format
// whatever the file's name says.
std::vector<std::string> screenshot_command(const std::string& file) {
  return {"import", "-window", "root", "-silent", "png:" + file};
}

}  // namespace quorvin::ocr::x11
