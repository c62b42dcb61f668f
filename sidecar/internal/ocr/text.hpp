// Text helpers for recognised screen text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvin::ocr {

// At most the first `n` bytes of `s`; a multi-byte character across the cut loses its tail.
inline std::string_view cut_bytes(std::string_view s, std::size_t n) {
  return s.substr(0, n);
}

}  // namespace quorvin::ocr
