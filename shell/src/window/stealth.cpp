/*
 * Gives the overlay window its stealth settings and puts them back when the platform's observer
 * reports a change. apply_stealth sets up the platform layer and keeps it in stored();
 * on_space_changed finds it there, as the callback receives no window.
 */
#include "stealth.hpp"

#include "lib/logging.hpp"

namespace parlavox::window {

namespace {

// The stored window reference: set once, read and written on the main thread only.
std::shared_ptr<OverlayPlatform>& stored() {
  static std::shared_ptr<OverlayPlatform> w;
  return w;
}

}  // namespace

fw::Error ns_window_error_message(const fw::Error& framework_error) {
  return fw::Error("ns_window(): " + framework_error.message());
}

fw::Result<void> apply_stealth(fw::Result<std::shared_ptr<OverlayPlatform>> platform) {
  // On this path nothing is stored and no observer is registered.
  if (!platform) return ns_window_error_message(platform.error());
  auto w = platform.value();
  w->set_sharing_type(0);
  w->set_has_shadow(false);
  w->set_collection_behavior(kCollectionBehavior);
  auto wid = w->window_number();
  w->set_window_level(wid, kWindowLevel);
  log::debug(kLogTarget, "Parlavox: CGS window level set (wid={}, level=102)", wid);
  w->order_front_regardless();
  // Must come before the observer is registered: on_space_changed does nothing while the reference
  // is empty.
  stored() = w;
  w->observe_space_changes(on_space_changed);
  log::debug(kLogTarget, "Parlavox: Space-change observers registered");
  return fw::ok();
}

void on_space_changed() {
  auto w = stored();
  if (!w) return;
  auto wid = w->window_number();
  w->set_window_level(wid, kWindowLevel);
  w->order_front_regardless();
  w->set_collection_behavior(kCollectionBehavior);
  log::debug(kLogTarget, "Parlavox: re-ordered into active Space (wid={})", wid);
}

void forget_stored_window_for_testing() {
  stored().reset();
}

}  // namespace parlavox::window
