/*
 * Carries out the window and application commands, answering refused operations as fw::Result
 * values. Both ways of ending the application shut the sidecar down first, because the exit or
 * restart call comes last.
 */
#include "commands.hpp"

#include "framework/process.hpp"
#include "sidecar.hpp"

namespace parlavox {

fw::Result<void> toggle_click_through(fw::App& app, fw::Window& window, const SharedFlag& flag,
                                      bool enabled) {
  flag->store(enabled, std::memory_order_relaxed);
  if (auto r = window.set_ignore_cursor_events(enabled); !r) return r;
  (void)emit_click_through_changed(app, enabled);
  return fw::ok();
}

fw::Result<void> set_window_height(fw::Window& window, std::uint32_t height) {
  // A double holds every 32-bit integer exactly, so no height is rounded.
  return window.set_size({kOverlayWidth, static_cast<double>(height)});
}

void quit(fw::App& app) {
  shutdown_sidecar(app);
  app.exit(0);
}

void restart_app(fw::App& app) {
  shutdown_sidecar(app);
  app.restart();
}

fw::Result<void> open_url(const std::string& url, std::string_view opener) {
  return fw::spawn_detached(std::string(opener), {url});
}

}  // namespace parlavox
