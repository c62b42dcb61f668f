/*
 * Tests three bits of the behaviour mask independently, so 0x24051 sets all three hints and 0x4010
 * sets none.
 */
#include "x11_hints.hpp"

namespace parlavox::window {

X11Hints hints_for_collection_behavior(std::uint64_t behavior) {
  constexpr std::uint64_t kCanJoinAllSpaces = 0x1;
  constexpr std::uint64_t kIgnoresCycle = 0x40;
  constexpr std::uint64_t kAuxiliary = 0x20000;
  return {(behavior & kCanJoinAllSpaces) != 0, (behavior & kAuxiliary) != 0,
          (behavior & kIgnoresCycle) != 0};
}

}  // namespace parlavox::window
