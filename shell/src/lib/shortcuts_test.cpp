/*
 * Drives the shortcut code through a fake app that records registered handlers, window state and
 * emitted events. The tests call the stored handlers directly, as a key press would, and then
 * compare the flag, the window and the event list. Handler 0 is click-through and handler 1 is
 * visibility, which follows from the registration order that the first test pins down.
 */
#include "shortcuts.hpp"

#include <gtest/gtest.h>

#include "commands.hpp"
#include "testing/fake_app.hpp"

namespace parlavox {
namespace {

using testing::FakeApp;

// The handlers act on the state alone, so these two events can be passed wherever only press or
// release matters.
const fw::ShortcutEvent kPress{kClickThroughShortcut, fw::ShortcutState::Pressed};
const fw::ShortcutEvent kRelease{kClickThroughShortcut, fw::ShortcutState::Released};

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(Shortcuts, RegisteredClickThroughFirstAsSuperKeys) {
  FakeApp app;
  ASSERT_TRUE(register_shortcuts(app, app.window));
  ASSERT_EQ(app.shortcuts.handlers.size(), 2u);
  EXPECT_EQ(fw::accelerator(app.shortcuts.handlers[0].first), "<Super>backslash");
  EXPECT_EQ(fw::accelerator(app.shortcuts.handlers[1].first), "<Super>slash");
  ASSERT_TRUE(click_through_state(app));
  EXPECT_FALSE(click_through_state(app)->load());

  FakeApp refused;
  // Refusing the first shortcut shows that its error is returned as it stands and that
  // registration stops there.
  refused.shortcuts.refuse = "super+Backslash";
  auto r = register_shortcuts(refused, refused.window);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shortcut super+Backslash is taken");
  EXPECT_TRUE(refused.shortcuts.handlers.empty());  // the second is never tried
}

TEST(Shortcuts, ClickThroughPressesToggleAndTellThePage) {
  FakeApp app;
  ASSERT_TRUE(register_shortcuts(app, app.window));
  auto& handler = app.shortcuts.handlers[0].second;
  handler(app, kClickThroughShortcut, kRelease);  // releases do nothing
  EXPECT_TRUE(app.emitted.empty());
  handler(app, kClickThroughShortcut, kPress);
  EXPECT_TRUE(app.window->ignores_cursor);
  handler(app, kClickThroughShortcut, kPress);
  EXPECT_FALSE(app.window->ignores_cursor);
  EXPECT_EQ(app.emitted,
            (Events{{"click-through-changed", "true"}, {"click-through-changed", "false"}}));
}

TEST(Shortcuts, CommandAndShortcutShareOneFlag) {
  FakeApp app;
  ASSERT_TRUE(register_shortcuts(app, app.window));
  auto flag = click_through_state(app);
  // The command sets the shared flag to true, so the press that follows must turn it to false.
  // With separate flags the press would go from false to true and the checks below would fail.
  ASSERT_TRUE(toggle_click_through(app, *app.window, flag, true));
  app.shortcuts.handlers[0].second(app, kClickThroughShortcut, kPress);
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(app.window->ignores_cursor);
  EXPECT_EQ(app.emitted.back(),
            (std::pair<std::string, std::string>{"click-through-changed", "false"}));
}

TEST(Shortcuts, ARefusedWindowStillFlipsAndEmits) {
  FakeApp app;
  auto flag = new_shared_flag(false);
  // Both the window call and the emit are made to fail. The flag must still flip, and the fake
  // records the attempted event.
  app.window->failing = {"ignore_cursor"};
  app.fail_emit = true;
  toggle_click_through_shortcut(app, *app.window, flag, kPress);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(app.emitted, (Events{{"click-through-changed", "true"}}));
}

TEST(Shortcuts, VisibilityFollowsOnlyItsOwnPresses) {
  FakeApp app;
  ASSERT_TRUE(register_shortcuts(app, app.window));
  auto& handler = app.shortcuts.handlers[1].second;
  const fw::ShortcutEvent press{kVisibilityShortcut, fw::ShortcutState::Pressed};
  // The window starts visible, and a release must leave it so.
  handler(app, kVisibilityShortcut, {kVisibilityShortcut, fw::ShortcutState::Released});
  EXPECT_TRUE(app.window->visible);
  handler(app, kVisibilityShortcut, press);
  EXPECT_FALSE(app.window->visible);
  // Shown some other way: the flag does not follow, so the next press shows again.
  ASSERT_TRUE(app.window->show());
  // After the first press the flag is false, and the direct `show` did not change it. This press
  // therefore flips it to true and calls `show` on a window already visible; the one after hides
  // it.
  handler(app, kVisibilityShortcut, press);
  EXPECT_TRUE(app.window->visible);
  handler(app, kVisibilityShortcut, press);
  EXPECT_FALSE(app.window->visible);
  EXPECT_TRUE(app.emitted.empty());  // click-through untouched
  EXPECT_FALSE(app.window->ignores_cursor);
}

}  // namespace
}  // namespace parlavox
