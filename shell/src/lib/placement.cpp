#include "placement.hpp"

#include <algorithm>

namespace parlavox {

fw::PhysicalPosition overlay_position(fw::PhysicalSize monitor, fw::PhysicalSize window) {
  std::int32_t x = std::max<std::int32_t>(0, monitor.width - window.width - 20);
  std::int32_t y = std::max<std::int32_t>(0, (monitor.height - window.height) / 2);
  return {x, y};
}

void place_overlay(fw::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor || !monitor.value()) return;
  // Only the monitor's size counts: the position is taken from the desktop's origin.
  auto size = monitor.value()->size;
  auto outer = window.outer_size();
  auto pos = overlay_position(size, outer ? outer.value() : size);
  (void)window.set_position(pos);
}

}  // namespace parlavox
