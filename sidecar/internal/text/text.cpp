/*
 * Splits, trims and lower-cases UTF-8 text by decoding one code point at a time with ICU. The
 * loops share one decoder that moves the byte index past each character, so cuts fall on character
 * boundaries and invalid bytes count as non-space.
 */
#include "text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvin::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at s[i] and advances i; an invalid sequence yields U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
  // Needs i < s.size(); each call moves i forward by at least one byte, which ends the callers'
  // loops.
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));  // c is always a valid code point
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

bool is_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The views point into the text behind `s`, which must outlive them. For " ab c", start is 1 and
// the space at 3 yields "ab"; "c" is added after the loop.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = is_space(next(s, i));
    if (space && in_word) out.push_back(s.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_space(std::string_view s) {
  std::size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_space(next(s, i))) {
      if (first == s.size()) first = at;
      last = i;
    }
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(next(s, i)))));
  }
  return out;
}

}  // namespace quorvin::text
