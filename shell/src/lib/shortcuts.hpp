// The two global shortcuts and the flags they keep.
#pragma once

#include <atomic>
#include <memory>

#include "framework/app.hpp"

namespace parlavox {

// A reference-counted atomic boolean; a toggle is a load then a store, not one read-modify-write.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
SharedFlag new_shared_flag(bool initial);

// The managed holder of the click-through flag, found by its type.
struct ClickThroughFlag {
  SharedFlag flag;
};
void manage_click_through_flag(fw::App& app, SharedFlag flag);
// The managed flag, or null before the setup step registered it.
SharedFlag click_through_state(fw::App& app);

inline constexpr fw::Shortcut kClickThroughShortcut{fw::kSuper, fw::Key::Backslash};
inline constexpr fw::Shortcut kVisibilityShortcut{fw::kSuper, fw::Key::Slash};

// Sends "click-through-changed" with the JSON boolean to every listener.
fw::Result<void> emit_click_through_changed(fw::App& app, bool enabled);

void toggle_click_through_shortcut(fw::App& app, fw::Window& window, const SharedFlag& flag,
                                   const fw::ShortcutEvent& event);
void toggle_visibility_shortcut(fw::Window& window, const SharedFlag& flag,
                                const fw::ShortcutEvent& event);

// Creates both flags, manages the click-through one and registers the shortcuts, click-through
// first; the first refused registration is the answer.
fw::Result<void> register_shortcuts(fw::App& app, const std::shared_ptr<fw::Window>& window);

}  // namespace parlavox
