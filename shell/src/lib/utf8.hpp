// UTF-8 checks for texts that come from outside: the environment, paths, the engine's output.
#pragma once

#include <string>
#include <string_view>

namespace parlavox::utf8 {

bool valid(std::string_view bytes);
// Every sequence that is not valid UTF-8 becomes U+FFFD.
std::string lossy(std::string_view bytes);
// Without the Unicode white space at its end; the start stays as it is. Expects valid UTF-8.
std::string_view trim_end(std::string_view text);

}  // namespace parlavox::utf8
