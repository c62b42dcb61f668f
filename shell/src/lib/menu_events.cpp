#include "lib/menu_events.hpp"

#include "lib/child_process.hpp"

namespace parlavox {

std::optional<std::string> emit_app_event(MenuApp& app, std::string_view event) {
  return app.emit(event, "null");
}

void handle_menu_event(MenuApp& app, std::string_view id, const AudioProfile& profile) {
  if (id == "audio_midi_setup") {
    (void)start_program(profile.utility_program, profile.utility_args);
  } else if (id == "update_openai_key") {
    if (app.has_window("main")) {
      (void)app.show_window("main");
      (void)app.focus_window("main");
    }
    // The page opens its key dialog on this event; with no window it simply reaches no page.
    (void)emit_app_event(app, "open-update-key");
  }
}

}  // namespace parlavox
