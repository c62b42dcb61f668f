// Byte-level text helpers for the output of outside programs and peers.
#pragma once

#include <string>
#include <string_view>

namespace parlavox {

// The bytes read as UTF-8: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// The UTF-8 text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

}  // namespace parlavox
