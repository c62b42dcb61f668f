#include "menu.hpp"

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

}  // namespace parlavox
