// The window calls that make the overlay a stealth overlay, as the macOS window server names
// them; each platform carries them in a layer of its own (overlay_x11.cpp on X11).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/result.hpp"
#include "framework/window.hpp"

namespace parlavox::window {

class OverlayPlatform {
 public:
  virtual ~OverlayPlatform() = default;
  virtual void set_sharing_type(int type) = 0;  // 0: left out of screen sharing and recording
  virtual void set_has_shadow(bool shadow) = 0;
  virtual void set_collection_behavior(std::uint64_t behavior) = 0;
  virtual std::uint32_t window_number() = 0;
  virtual void set_window_level(std::uint32_t wid, int level) = 0;
  // To the front of its level without taking the focus.
  virtual void order_front_regardless() = 0;
  // `changed` runs on the main thread after every switch of the active workspace and every
  // change of the monitors.
  virtual void observe_space_changes(std::function<void()> changed) = 0;
};

// The platform's layer over a framework window; fails when the native window is not available.
fw::Result<std::shared_ptr<OverlayPlatform>> overlay_platform(fw::Window& window);

}  // namespace parlavox::window
