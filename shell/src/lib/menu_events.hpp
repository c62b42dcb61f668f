// What the shell does when the user picks one of its own application-menu items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/audio_profile.hpp"

namespace parlavox {

// The part of the running application the menu handler acts on; the desktop framework implements
// it. Each operation answers its failure's text, or nullopt.
class MenuApp {
 public:
  virtual ~MenuApp() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::optional<std::string> show_window(std::string_view label) = 0;
  virtual std::optional<std::string> focus_window(std::string_view label) = 0;
  // Sends the event with this JSON payload to every listener of the application.
  virtual std::optional<std::string> emit(std::string_view event,
                                          std::string_view payload_json) = 0;
};

// Emits `event` with the payload null.
std::optional<std::string> emit_app_event(MenuApp& app, std::string_view event);

// Acts on the menu item `id`; every failure is dropped.
void handle_menu_event(MenuApp& app, std::string_view id,
                       const AudioProfile& profile = host_profile());

}  // namespace parlavox
