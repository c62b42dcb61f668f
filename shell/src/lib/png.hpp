// Decoding the pictures embedded in the shell.
#pragma once

#include <optional>
#include <string_view>

#include "framework/menu.hpp"

namespace parlavox {

// RGBA pixels of a PNG file, or nothing when the bytes are not a readable PNG.
std::optional<fw::Image> decode_png(std::string_view bytes);

}  // namespace parlavox
