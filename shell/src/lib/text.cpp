/*
 * Checks, repairs and trims UTF-8 held as raw bytes. The public functions walk the text by the
 * signed length from sequence_at: positive for a valid character, negative for an invalid prefix,
 * and never 0, so each walk moves on. Trimming also decodes the character to look it up among the
 * white space code points, and returns a view into the caller's bytes.
 */
#include "lib/text.hpp"

#include <cstdint>

namespace parlavox {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or the length of its maximal invalid
// prefix negated (at least 1), following the Unicode recommendation for U+FFFD substitution.
int sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int len;
  // Bounds for the second byte, which some leads narrow below. ED lowers hi to 9F, so the
  // surrogate ED A0 80 fails at its second byte and returns -1.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch, together
  // with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // The first k bytes were good: E4 B8 followed by x returns -2, and x is then read afresh as
    // its own character.
    if (i + k >= s.size()) return -k;
    unsigned char t = b(i + k);
    if (t < lo || t > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

// Expects a length that sequence_at found valid; it checks neither bounds nor byte values.
std::uint32_t decode(std::string_view s, std::size_t i, int len) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  // Leading: walk forward over whole characters.
  std::size_t begin = 0;
  while (begin < text.size()) {
    int n = sequence_at(text, begin);
    if (n < 0 || !is_space(decode(text, begin, n))) break;
    begin += static_cast<std::size_t>(n);
  }
  // Trailing: find each character's start by skipping continuation bytes backwards.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    int n = sequence_at(text, start);
    // The character must reach exactly to end. In "a \x80" the walk back stops at the space, but 1
    // + 1 is not 3, so nothing is cut.
    if (n < 0 || start + static_cast<std::size_t>(n) != end || !is_space(decode(text, start, n)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace parlavox
