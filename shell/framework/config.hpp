// The application description the framework is built from: identity, windows, facility settings,
// security and the embedded page. The shell fills it with constants (shell/config).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::string origin() const;  // "scheme://host[:port]"
};

struct WindowConfig {
  std::string label;
  std::string url;  // an entry of the embedded page, relative to the application origin
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;  // take the keyboard focus when created
  bool skip_taskbar = false;
  bool create = true;
  bool visible = true;
  bool center = false;
  std::optional<double> x, y;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focusable = true;
  bool maximized = false, fullscreen = false;
  bool always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  std::optional<bool> devtools;
};

// A framework command the page may call, as "group|name" (for example "window|minimize").
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels the capability applies to
  bool local = true;                 // pages of the application itself only
  std::vector<std::string> commands;
};

// The embedded page files as the framework serves them.
struct Assets {
  // The decoded bytes of the file with exactly this key ("/index.html"), or nothing.
  std::function<std::optional<std::string>(std::string_view)> load;
  // Hashes of the scripts an HTML entry may run.
  std::function<std::vector<std::string_view>(std::string_view)> script_hashes;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct Context {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string description;
  Url dev_url;
  // A development build: windows load their page from dev_url, and pages from its origin count
  // as the application's own. Every other build serves the embedded files only.
  bool dev_server = false;
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  bool macos_private_api = false;
  bool tray_icon = false;
  // The engine's addresses a page may reach besides its own origins: an address whose path is
  // "/" opens all of its origin ("http://127.0.0.1:9999/"), any other only itself
  // ("ws://127.0.0.1:9999/ws").
  std::vector<std::string> engine_urls;
  // Every HTML file of the page goes out with its content-security policy (load_policy.hpp).
  bool csp = false;
  bool isolation = false;
  std::string_view default_window_icon_rgba;  // 32 x 32 RGBA pixels
  std::uint32_t default_window_icon_size = 32;
  BundleConfig bundle;
  std::string plugins_json;  // the facilities' settings as JSON text, by facility name
  std::vector<Capability> capabilities;
  Assets assets;
};

// Parsers for the texts the configuration holds; nullopt when a text does not parse.
std::optional<SemVer> parse_semver(std::string_view text);
std::optional<Url> parse_url(std::string_view text);

// The address a window's page is loaded from: the development server's root in a development
// build, else the window's entry among the embedded files under the application origin.
std::string page_url(const Context& context, const WindowConfig& window);

}  // namespace fw
