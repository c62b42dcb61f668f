/*
 * Prepares the app in a fixed order: menu, main window, engine, then shortcuts. Errors from the
 * menu or the shortcuts are returned to the caller, while a missing or unconfigurable window goes
 * to `fatal`.
 */
#include "setup.hpp"

#include <string_view>

#include "fatal.hpp"
#include "menu.hpp"
#include "placement.hpp"
#include "png.hpp"
#include "shortcuts.hpp"
#include "sidecar.hpp"
#include "window/stealth.hpp"

namespace parlavox::embedded {
extern const std::string_view about_icon_png;
}

namespace parlavox {

fw::Result<void> setup_app(fw::App& app) {
  auto icon = decode_png(embedded::about_icon_png);  // none: the About box shows no icon
  if (auto r = app.set_menu(app_menu(std::move(icon))); !r) return r;
  app.on_menu_event(on_menu_event);

  auto window = app.get_window("main");
  if (!window) fatal("main window not found");
  if (auto r = window::apply_stealth_window(*window); !r) {
    fatal("Failed to apply stealth window config: " + r.error().message());
  }
  place_overlay(*window);

  // Returns no result because a failed launch ends start-up itself.
  launch_sidecar(app);
  return register_shortcuts(app, window);
}

}  // namespace parlavox
