#include "context.hpp"

#include <stdexcept>
#include <string_view>

#include "page_files.hpp"
#include "parlavox/app_origin.hpp"

namespace parlavox::embedded {
// Defined in another source file. Four bytes a pixel make 32 * 32 * 4 = 4096 bytes, which the
// context test checks.
extern const std::string_view default_window_icon;  // 32 x 32 RGBA
}

namespace parlavox {

namespace {

// The framework commands window "main" may call: the core default sets, then the nine added.
const char* const kFrameworkCommands[] = {
    // app
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|supports_multiple_windows",
    "app|version",
    "app|framework_version",
    // event
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    // image
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    // menu
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    // path
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    // resources
    "resources|close",
    // tray
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    // webview
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    // window
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|theme",
    "window|title",
    // added
    "window|hide",
    "window|show",
    "window|minimize",
    "window|start_dragging",
    "global-shortcut|register",
    "global-shortcut|unregister",
    "shell|execute",
    "shell|open",
    "shell|spawn",
};

// Unwraps a parse result that must hold a value. An empty one throws with the constant's name, as
// in "unparsable constant: version", so a mistyped constant stops the start instead of passing on
// as a default.
template <typename T>
T required(std::optional<T> v, const char* what) {
  if (!v) throw std::runtime_error(std::string("unparsable constant: ") + what);
  // The explicit move is needed: *v is only a part of the parameter, so returning it plainly would
  // copy.
  return std::move(*v);
}

}  // namespace

fw::Context build_context() {
  fw::Context c;
  c.product_name = "Parlavox";
  c.version = required(fw::parse_semver("0.1.0"), "version");
  c.identifier = "com.parlavox.app";
  c.package_name = "parlavox";
  c.description = "AI-powered real-time interview coaching overlay";
  c.dev_url = required(fw::parse_url(std::string(kDevServerOrigin) + "/"), "development URL");
  c.dev_server = PARLAVOX_DEV_SERVER;
  // Relative to this folder; the build embeds what the page build wrote there.
  c.frontend_dist = "../../page/dist";

  fw::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Parlavox";
  w.width = 800;
  w.height = 864;
  // The status bar's controls, with their widest labels, on one row: narrower, they would wrap
  // and the collapsed window (62 high) would cut them off.
  w.min_width = 740;
  w.min_height = 16;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.focus = false;
  w.skip_taskbar = true;
  c.windows.push_back(w);

  c.macos_private_api = true;
  c.tray_icon = false;
  // Everything the overlay shows of an answer is the chat model's text: its page may load nothing
  // but its own files and reach nothing but the engine.
  c.engine_urls = {std::string(kEngineBase), std::string(kEngineSocket)};
  c.csp = true;
  c.isolation = false;
  c.default_window_icon_rgba = embedded::default_window_icon;
  c.default_window_icon_size = 32;
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bin = {"binaries/quorvin"};
  c.plugins_json = R"({"shell": {"open": false}})";

  fw::Capability cap;
  cap.identifier = "main-capability";
  cap.windows = {"main"};
  cap.local = true;
  cap.commands.assign(std::begin(kFrameworkCommands), std::end(kFrameworkCommands));
  c.capabilities.push_back(std::move(cap));

  c.assets.load = [](std::string_view path) { return load_page_file(path); };
  c.assets.script_hashes = [](std::string_view path) { return script_hashes(path); };
  return c;
}

}  // namespace parlavox
