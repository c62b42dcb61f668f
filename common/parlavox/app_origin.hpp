// The origins of the overlay page, which the shell and the engine must agree on: the shell's web
// view serves the page under its own URL scheme, the page's development server under plain HTTP
// on port 1420. The page always reaches the engine on port 9999 (page/src/config.ts), and the
// overlay may reach nothing else.
#pragma once

#include <string_view>

namespace parlavox {

inline constexpr std::string_view kAppScheme = "parlavox";
inline constexpr std::string_view kAppOrigin = "parlavox://localhost";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";
inline constexpr std::string_view kEngineBase = "http://127.0.0.1:9999/";
inline constexpr std::string_view kEngineSocket = "ws://127.0.0.1:9999/ws";

}  // namespace parlavox
