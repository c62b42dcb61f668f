/*
 * Validates, repairs and end-trims UTF-8 one code point at a time through sequence, which returns
 * 0 for a malformed start. It decodes first and judges the value afterwards. On a 0, valid gives
 * up, lossy replaces one byte and goes on, and trim_end stops cutting.
 */
#include "utf8.hpp"

#include <cstdint>

namespace parlavox::utf8 {

namespace {

// Length of the valid sequence at the start of `s`, or 0.
std::size_t sequence(std::string_view s, char32_t* cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Read without a check, so s must not be empty; the callers' loops see to that.
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n;
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!cont(i)) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Comparing with min catches overlong forms: C0 AF decodes to 2F, below 80. ED A0 80 gives D800,
  // a surrogate.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid(std::string_view bytes) {
  char32_t cp;
  while (!bytes.empty()) {
    auto n = sequence(bytes, &cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  char32_t cp;
  while (!bytes.empty()) {
    auto n = sequence(bytes, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over a single byte, so a cut-off E4 B8 becomes two U+FFFD.
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // The last code point starts at its lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    // A result of 0 differs from the remaining length, which is at least 1, so a malformed end
    // stops the loop before cp is used.
    if (sequence(text.substr(start), &cp) != text.size() - start || !white_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace parlavox::utf8
