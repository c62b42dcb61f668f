// A window of the application as the shell sees it. Every operation may be called from any
// thread: the backend hands it to the event loop and waits for its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace fw {

struct PhysicalSize {
  std::int32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct LogicalSize {
  double width = 0, height = 0;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1;
};

// The backend's own window object, for platform layers (on the GTK backend a GtkWindow*).
struct NativeWindow {
  void* handle = nullptr;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  // true: clicks, movement and scrolling pass through the window to what lies below.
  virtual Result<void> set_ignore_cursor_events(bool ignore) = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  // nullopt when the window system knows no monitor for the window.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<NativeWindow> native_window() = 0;
};

}  // namespace fw
