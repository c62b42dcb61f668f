// The command that writes a PNG of the whole screen into a given file. macOS has
// `screencapture`; on Linux/X11 ImageMagick's `import` keeps the same contract.
#pragma once

#include <string>
#include <vector>

namespace quorvin::ocr {

namespace macos {
std::vector<std::string> screenshot_command(const std::string& file);
}
namespace x11 {
std::vector<std::string> screenshot_command(const std::string& file);
}

// The command of the platform this engine was built for.
std::vector<std::string> screenshot_command(const std::string& file);

}  // namespace quorvin::ocr
