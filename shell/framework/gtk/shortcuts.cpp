// Global shortcuts on X11 through keybinder: a passive grab on the root window, reported on key
// press only.
#include <keybinder.h>

#include "backend.hpp"

namespace fw::gtk {

namespace {

struct Binding {
  App* app;
  Shortcut shortcut;
  ShortcutHandler handler;
};

void on_key(const char*, void* data) {
  auto* b = static_cast<Binding*>(data);
  b->handler(*b->app, b->shortcut, ShortcutEvent{b->shortcut, ShortcutState::Pressed});
}

}  // namespace

Result<void> KeybinderShortcuts::register_shortcut(const Shortcut& s, ShortcutHandler handler) {
  std::string keys = accelerator(s);
  auto* binding = new Binding{&app_, s, std::move(handler)};
  if (!keybinder_bind_full(keys.c_str(), on_key, binding,
                           [](void* p) { delete static_cast<Binding*>(p); })) {
    return Error("failed to register the global shortcut " + describe(s) +
                 ": the keys are taken or unknown");
  }
  // The grab is in force once the X server has it, not when the request is queued.
  gdk_display_sync(gdk_display_get_default());
  return ok();
}

}  // namespace fw::gtk
