// Settings files: parsing never crashes, a parsed file has sound keys, and an error never
// repeats the file's text (it holds the user's API key).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/dotenv.hpp"

namespace {

// The reader's own words: an error may consist of these, a line number and one character.
constexpr std::string_view kWords[] = {
    "unexpected end of file in variable name",
    "unterminated double-quoted value",
    "unterminated single-quoted value",
    "unexpected character ",
    " in variable name",
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Length of a quoted description of one character at the front of s ("x", "\n", "\xff",
// "\u20ac", "\U0001f511"), or 0.
size_t char_token_length(std::string_view s) {
  if (s.size() < 3 || s[0] != '"') return 0;
  size_t body = 1;
  if (s[1] != '\\') {
    body = 1;
  } else if (s.size() >= 4 && (s[2] == 'n' || s[2] == '"' || s[2] == '\\')) {
    body = 2;
  } else {
    size_t digits = s[2] == 'x' ? 2 : s[2] == 'u' ? 4 : s[2] == 'U' ? 8 : 0;
    if (digits == 0 || s.size() < 4 + digits) return 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!is_hex(s[3 + i])) return 0;
    }
    body = 2 + digits;
  }
  return s.size() > body + 1 && s[body + 1] == '"' ? body + 2 : 0;
}

void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error_echoes_nothing(std::string_view msg, std::string_view input) {
  std::string_view rest = msg;
  if (rest.substr(0, 5) == "line ") {
    rest.remove_prefix(5);
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') rest.remove_prefix(1);
    if (rest.substr(0, 2) == ": ") rest.remove_prefix(2);
  }
  std::vector<std::string> leftovers(1);
  while (!rest.empty()) {
    size_t skip = 0;
    for (std::string_view w : kWords) {
      if (rest.substr(0, w.size()) == w) skip = w.size();
    }
    if (skip == 0) skip = char_token_length(rest);
    if (skip > 0) {
      rest.remove_prefix(skip);
      leftovers.emplace_back();
    } else {
      leftovers.back() += rest[0];
      rest.remove_prefix(1);
    }
  }
  for (const std::string& piece : leftovers) {
    for (size_t i = 0; i + 4 <= piece.size(); ++i) {
      if (input.find(std::string_view(piece).substr(i, 4)) != std::string_view::npos) {
        fail("error text repeats the input", msg);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto entries = quorvin::dotenv::parse(input);
  if (!entries) {
    check_error_echoes_nothing(entries.error().message(), input);
    return 0;
  }
  std::set<std::string> keys;
  for (const auto& e : *entries) {
    if (!keys.insert(e.key).second) fail("key listed twice", e.key);
    if (e.key.find_first_of("=:\n#\"'") != std::string::npos) fail("key with a separator", e.key);
  }
  return 0;
}
