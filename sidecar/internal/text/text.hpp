// Unicode-aware helpers on UTF-8 text: white space is the Unicode White_Space property, lower
// case is the simple per-code-point mapping. A byte that is not valid UTF-8 counts as U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::text {

bool is_space(char32_t c);

// The words of `s`: maximal runs of non-white-space characters, in order.
std::vector<std::string_view> fields(std::string_view s);

// `s` without leading and trailing white space.
std::string_view trim_space(std::string_view s);

// `s` with every character lower-cased; invalid bytes become U+FFFD.
std::string to_lower(std::string_view s);

}  // namespace quorvin::text
