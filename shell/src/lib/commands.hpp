// The window and application commands the page may invoke.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "shortcuts.hpp"

namespace parlavox {

inline constexpr double kOverlayWidth = 800;
// The system opener; on Linux the desktop's own.
inline constexpr std::string_view kOpener = "xdg-open";

// Stores the flag, then lets the mouse through the window (or takes it again) and tells the page.
// A refused window operation answers its error and emits nothing; the flag keeps the new value.
fw::Result<void> toggle_click_through(fw::App& app, fw::Window& window, const SharedFlag& flag,
                                      bool enabled);
// 800 by `height` logical pixels, whatever the width was.
fw::Result<void> set_window_height(fw::Window& window, std::uint32_t height);
void quit(fw::App& app);
void restart_app(fw::App& app);
// Starts the opener detached with the text as its one argument, unaltered.
fw::Result<void> open_url(const std::string& url, std::string_view opener = kOpener);

}  // namespace parlavox
