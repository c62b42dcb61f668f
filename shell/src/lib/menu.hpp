// The application menu: the application submenu with About and the two own items, and Edit.
#pragma once

#include <optional>
#include <string_view>

#include "framework/app.hpp"
#include "framework/menu.hpp"

namespace parlavox {

inline constexpr std::string_view kUpdateOpenAiKeyId = "update_openai_key";
inline constexpr std::string_view kAudioMidiSetupId = "audio_midi_setup";

fw::AboutMetadata about_metadata(std::optional<fw::Image> icon);
fw::Menu app_menu(std::optional<fw::Image> about_icon);

// The menu-event handler over the application: the shell's own items reach handle_menu_event.
void on_menu_event(fw::App& app, const fw::MenuEvent& event);

}  // namespace parlavox
