// Text helpers for recognised screen text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvin::ocr {

// `s` without the characters of Unicode's White_Space property at either end (UTF-8; an
// invalid sequence is not white space).
std::string_view trim_space(std::string_view s);

// At most the first `n` bytes of `s`; a multi-byte character across the cut loses its tail.
inline std::string_view cut_bytes(std::string_view s, std::size_t n) {
  return s.substr(0, n);
}

}  // namespace quorvin::ocr
