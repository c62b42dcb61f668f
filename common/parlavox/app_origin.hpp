// The origins from which the engine accepts the overlay page: the shell's web view serves it
// under its own URL scheme, the page's development server under plain HTTP on port 1420.
#pragma once

#include <string_view>

namespace parlavox {

inline constexpr std::string_view kAppScheme = "parlavox";
inline constexpr std::string_view kAppOrigin = "parlavox://localhost";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

}  // namespace parlavox
