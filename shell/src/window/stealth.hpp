// The stealth overlay: out of screen sharing, no shadow, on every workspace, above every other
// application's windows, and put back there whenever the workspace or the monitors change.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/result.hpp"
#include "framework/window.hpp"
#include "overlay_platform.hpp"

namespace parlavox::window {

// Join all spaces, stationary, ignores cycle, bit 14, auxiliary: written whole.
inline constexpr std::uint64_t kCollectionBehavior = 0x24051;
inline constexpr int kWindowLevel = 102;
inline constexpr const char* kLogTarget = "parlavox_lib::window";

fw::Result<void> apply_stealth_window(fw::Window& window);
// The same steps over a given platform layer (or its error).
fw::Result<void> apply_stealth(fw::Result<std::shared_ptr<OverlayPlatform>> platform);
// Re-applies level, ordering and collection behaviour to the stored window, if any.
void on_space_changed();
// "ns_window(): " + the framework's text.
fw::Error ns_window_error_message(const fw::Error& framework_error);

// Forgets the stored window (tests only: the process keeps it for its whole life).
void forget_stored_window_for_testing();

}  // namespace parlavox::window
