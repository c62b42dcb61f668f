/*
 * Builds the application menu and passes its events on to handle_menu_event. That handler knows
 * only the MenuApp interface, so an adapter here carries its requests to the framework application
 * and turns framework results into an error text or nullopt. The adapter lives for a single event.
 */
#include "menu.hpp"

#include "lib/menu_events.hpp"

namespace parlavox {

fw::AboutMetadata about_metadata(std::optional<fw::Image> icon) {
  fw::AboutMetadata m;
  m.name = "Parlavox";
  m.version = "0.1.0";
  m.comments =
      "Real-time AI interview coaching overlay.\n\n"
      "Transcribes interviewer speech via OpenAI Whisper, then streams context-aware hints and "
      "code suggestions so you can stay focused during technical interviews.";
  m.icon = std::move(icon);
  return m;
}

fw::Menu app_menu(std::optional<fw::Image> about_icon) {
  using K = fw::MenuItem::Kind;
  // handle_menu_event compares against its own literal copies of these two identifiers, so a
  // changed constant must be changed there as well or the item does nothing.
  auto update_key =
      fw::MenuItem::custom(std::string(kUpdateOpenAiKeyId), "Update OpenAI Key\u2026");
  auto midi = fw::MenuItem::custom(std::string(kAudioMidiSetupId), "Audio MIDI Setup\u2026");
  fw::Submenu app{
      "Parlavox",
      {fw::MenuItem::about_item(about_metadata(std::move(about_icon))),
       fw::MenuItem::predefined(K::Separator), update_key, fw::MenuItem::predefined(K::Separator),
       midi, fw::MenuItem::predefined(K::Separator), fw::MenuItem::predefined(K::Quit)}};
  fw::Submenu edit{"Edit",
                   {fw::MenuItem::predefined(K::Cut), fw::MenuItem::predefined(K::Copy),
                    fw::MenuItem::predefined(K::Paste), fw::MenuItem::predefined(K::SelectAll)}};
  return fw::Menu{{std::move(app), std::move(edit)}};
}

namespace {

// What the menu handler needs of the application, over the framework.
class FrameworkMenuApp final : public MenuApp {
 public:
  explicit FrameworkMenuApp(fw::App& app) : app_(app) {}
  bool has_window(std::string_view label) override { return app_.get_window(label) != nullptr; }
  std::optional<std::string> show_window(std::string_view label) override {
    return on_window(label, [](fw::Window& w) { return w.show(); });
  }
  std::optional<std::string> focus_window(std::string_view label) override {
    return on_window(label, [](fw::Window& w) { return w.set_focus(); });
  }
  std::optional<std::string> emit(std::string_view event, std::string_view payload) override {
    auto r = app_.emit(event, std::string(payload));
    // The framework result is true on success, where MenuApp expects nullopt.
    return r ? std::nullopt : std::optional<std::string>(r.error().message());
  }

 private:
  template <typename Op>
  std::optional<std::string> on_window(std::string_view label, Op op) {
    // Looked up afresh for each operation, so a window that went away after has_window gives an
    // error text instead of a null dereference.
    auto w = app_.get_window(label);
    if (!w) return "window " + std::string(label) + " not found";
    auto r = op(*w);
    return r ? std::nullopt : std::optional<std::string>(r.error().message());
  }
  // Borrowed: the adapter must not outlive the application.
  fw::App& app_;
};

}  // namespace

void on_menu_event(fw::App& app, const fw::MenuEvent& event) {
  FrameworkMenuApp menu_app(app);
  // The profile is left to its default, host_profile().
  handle_menu_event(menu_app, event.id);
}

}  // namespace parlavox
