#include "lib/menu_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "shell/standins.hpp"

namespace parlavox {
namespace {

// Records what the handler asks of the application; each operation can be made to fail.
class FakeApp : public MenuApp {
 public:
  bool window = true;
  bool fail = false;
  std::vector<std::string> calls;

  bool has_window(std::string_view label) override {
    calls.push_back("has_window " + std::string(label));
    return window;
  }
  std::optional<std::string> show_window(std::string_view label) override {
    return record("show " + std::string(label));
  }
  std::optional<std::string> focus_window(std::string_view label) override {
    return record("focus " + std::string(label));
  }
  std::optional<std::string> emit(std::string_view event, std::string_view payload) override {
    return record("emit " + std::string(event) + " " + std::string(payload));
  }

 private:
  // The call is noted before it may fail, so refused steps show up in the list too.
  std::optional<std::string> record(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return "refused";
    return std::nullopt;
  }
};

TEST(MenuEvents, UpdateKeyShowsFocusesAndAsksForTheDialog) {
  const std::vector<std::string> full = {"has_window main", "show main", "focus main",
                                         "emit open-update-key null"};
  FakeApp app;
  handle_menu_event(app, "update_openai_key");
  EXPECT_EQ(app.calls, full);

  FakeApp failing;
  failing.fail = true;
  handle_menu_event(failing, "update_openai_key");
  EXPECT_EQ(failing.calls, full) << "a failed step does not stop the next";

  // Without a window, show and focus are skipped but the event is still sent.
  FakeApp no_window;
  no_window.window = false;
  handle_menu_event(no_window, "update_openai_key");
  EXPECT_EQ(no_window.calls,
            (std::vector<std::string>{"has_window main", "emit open-update-key null"}));
}

TEST(MenuEvents, EmitAnswersTheEmitFailure) {
  FakeApp app;
  EXPECT_EQ(emit_app_event(app, "open-update-key"), std::nullopt);
  app.fail = true;
  EXPECT_EQ(emit_app_event(app, "open-update-key"), "refused");
  EXPECT_EQ(app.calls.back(), "emit open-update-key null");
}

TEST(MenuEvents, AudioMidiSetupStartsTheUtilityOnly) {
  testing::TempDir dir;
  // PATH holds just this directory, so a real "open" on the machine cannot be started by the test.
  testing::ScopedEnv path("PATH", dir / "bin");
  std::string log = dir / "log";
  AudioProfile profile = macos_profile();

  FakeApp app;
  handle_menu_event(app, "audio_midi_setup", profile);  // no utility: the failure is dropped
  testing::write_program(dir / "bin/open", log, "exit 0");
  handle_menu_event(app, "audio_midi_setup", profile);
  // The handler does not report when the program has run, hence the wait on its log. The first
  // call found no program, so one line is expected: the name and two arguments, each ended by '|'.
  EXPECT_EQ(testing::wait_for_lines(log, 1), "open|-a|Audio MIDI Setup|\n");
  // The audio item asks nothing of the application, not even has_window.
  EXPECT_TRUE(app.calls.empty());
}

TEST(MenuEvents, OtherIdentifiersDoNothing) {
  FakeApp app;
  // Identifiers are compared exactly: other capitals or a trailing space do not count as the
  // shell's item.
  for (const char* id : {"Update_OpenAI_Key", "update_openai_key ", "about", "quit", ""})
    handle_menu_event(app, id);
  EXPECT_TRUE(app.calls.empty());
}

}  // namespace
}  // namespace parlavox
