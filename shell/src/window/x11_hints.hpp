// How the overlay's macOS window settings land on an X11 window manager.
#pragma once

#include <cstdint>

namespace parlavox::window {

struct X11Hints {
  bool sticky = false;        // on every workspace (_NET_WM_DESKTOP 0xFFFFFFFF)
  bool skip_taskbar = false;  // out of the taskbar
  bool skip_pager = false;    // out of pagers and window switching
};

// Join all spaces -> sticky; ignores cycle -> skip pager; auxiliary -> skip taskbar. Stationary
// and bit 14 have no X11 counterpart.
X11Hints hints_for_collection_behavior(std::uint64_t behavior);

// Any level above the ordinary one keeps the window above others.
inline bool keep_above_for_level(int level) {
  return level > 0;
}

}  // namespace parlavox::window
