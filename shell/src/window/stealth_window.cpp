#include "stealth.hpp"

namespace parlavox::window {

// Beside the platform layer it binds to, so that the steps themselves need none in their tests.
fw::Result<void> apply_stealth_window(fw::Window& window) {
  return apply_stealth(overlay_platform(window));
}

}  // namespace parlavox::window
