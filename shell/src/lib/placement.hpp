// Where the overlay goes: 20 pixels from the right edge of its monitor, centred vertically.
#pragma once

#include "framework/window.hpp"

namespace parlavox {

// x = max(0, mw - ow - 20), y = max(0, (mh - oh) / 2), in signed 32-bit arithmetic, physical
// pixels, the division truncating toward zero.
fw::PhysicalPosition overlay_position(fw::PhysicalSize monitor, fw::PhysicalSize window);

// Moves the window there. No monitor known: it stays where it is. Outer size unknown: the
// monitor's size stands in (position 0, 0). A refused move is ignored.
void place_overlay(fw::Window& window);

}  // namespace parlavox
