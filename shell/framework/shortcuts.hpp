// System-wide keyboard shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "result.hpp"

namespace fw {

// Command maps to Super outside macOS.
enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

enum class Key { Backslash, Slash };

struct Shortcut {
  std::uint8_t modifiers = 0;
  Key key = Key::Backslash;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  Shortcut shortcut;
  ShortcutState state = ShortcutState::Pressed;
};

// "<Super>backslash": the accelerator text of X11 key grabbers.
std::string accelerator(const Shortcut& s);
// "super+Backslash": for messages.
std::string describe(const Shortcut& s);

class App;
using ShortcutHandler = std::function<void(App&, const Shortcut&, const ShortcutEvent&)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the shortcut system-wide; the handler runs on the main thread.
  virtual Result<void> register_shortcut(const Shortcut& s, ShortcutHandler handler) = 0;
};

}  // namespace fw
