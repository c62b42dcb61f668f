#include "ocr/text.hpp"

#include <cstdint>

namespace quorvin::ocr {
namespace {

bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The character that starts at s[i] and its length in bytes; length 0 when the bytes there are
// not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  std::size_t left = s.size() - i;
  std::uint8_t b0 = b(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (len == 0 || len > left) return 0;
  c = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  char32_t c = 0;
  while (!s.empty()) {
    std::size_t n = decode(s, 0, c);
    if (n == 0 || !is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<std::uint8_t>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    std::size_t n = decode(s, start, c);
    if (n != s.size() - start || !is_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quorvin::ocr
