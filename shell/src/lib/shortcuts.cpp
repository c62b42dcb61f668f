/*
 * Turns two global key presses into changes of the overlay window. `register_shortcuts` creates
 * one flag per shortcut and captures it, with the shared window, in the handler, so both live as
 * long as the handlers do. The click-through flag is also placed in the app's managed state, where
 * `click_through_state` lets other code read and change the same value. The visibility flag stays
 * private to its handler.
 */
#include "shortcuts.hpp"

namespace parlavox {

SharedFlag new_shared_flag(bool initial) {
  return std::make_shared<std::atomic<bool>>(initial);
}

void manage_click_through_flag(fw::App& app, SharedFlag flag) {
  app.state().manage(std::make_shared<ClickThroughFlag>(ClickThroughFlag{std::move(flag)}));
}

SharedFlag click_through_state(fw::App& app) {
  auto holder = app.state().try_get<ClickThroughFlag>();
  return holder ? holder->flag : nullptr;
}

fw::Result<void> emit_click_through_changed(fw::App& app, bool enabled) {
  return app.emit("click-through-changed", enabled ? "true" : "false");
}

void toggle_click_through_shortcut(fw::App& app, fw::Window& window, const SharedFlag& flag,
                                   const fw::ShortcutEvent& event) {
  // A key press brings a pressed and a released event; acting on both would undo the toggle at
  // once.
  if (event.state == fw::ShortcutState::Released) return;
  bool next = !flag->load(std::memory_order_relaxed);
  flag->store(next, std::memory_order_relaxed);
  // The event goes out even when the window refused: the flag has flipped already.
  (void)window.set_ignore_cursor_events(next);
  (void)emit_click_through_changed(app, next);
}

void toggle_visibility_shortcut(fw::Window& window, const SharedFlag& flag,
                                const fw::ShortcutEvent& event) {
  if (event.state == fw::ShortcutState::Released) return;
  // The flag records what this shortcut last did, not what the window reports. If the window was
  // hidden by other means while the flag is true, the next press hides it again.
  bool was_visible = flag->load(std::memory_order_relaxed);
  flag->store(!was_visible, std::memory_order_relaxed);
  (void)(was_visible ? window.hide() : window.show());
}

fw::Result<void> register_shortcuts(fw::App& app, const std::shared_ptr<fw::Window>& window) {
  auto click_through = new_shared_flag(false);
  auto visible = new_shared_flag(true);
  // Managed before the shortcut is registered, so the shared flag can already be found when the
  // first press arrives.
  manage_click_through_flag(app, click_through);
  auto r = app.global_shortcut().register_shortcut(
      kClickThroughShortcut,
      [window, click_through](fw::App& a, const fw::Shortcut&, const fw::ShortcutEvent& e) {
        toggle_click_through_shortcut(a, *window, click_through, e);
      });
  if (!r) return r;
  return app.global_shortcut().register_shortcut(
      kVisibilityShortcut,
      [window, visible](fw::App&, const fw::Shortcut&, const fw::ShortcutEvent& e) {
        toggle_visibility_shortcut(*window, visible, e);
      });
}

}  // namespace parlavox
