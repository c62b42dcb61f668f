// Failures that end the program at once: the message goes to standard error, nothing is unwound.
#pragma once

#include <string_view>

namespace parlavox {

[[noreturn]] void fatal(std::string_view message);

}  // namespace parlavox
