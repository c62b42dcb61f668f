/*
 * Runs the stealth steps over a platform layer that writes each setter call down as a string, so
 * that both the calls and their order can be compared without a real window. The first test
 * applies the steps once, then fires the registered callback by hand in place of a workspace
 * change. The others cover the error path and the translation of behaviour bits into X11 hints.
 * The stored window outlives a single call, so the first test clears it at both ends.
 */
#include "stealth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x11_hints.hpp"

namespace parlavox::window {
namespace {

class RecordingPlatform final : public OverlayPlatform {
 public:
  void set_sharing_type(int t) override { calls.push_back("sharing:" + std::to_string(t)); }
  void set_has_shadow(bool s) override { calls.push_back(s ? "shadow:yes" : "shadow:no"); }
  void set_collection_behavior(std::uint64_t b) override {
    calls.push_back("behavior:" + std::to_string(b));
  }
  // A fixed number that must come back in the "level:4242:102" entries, which shows that the level
  // is set on this window.
  std::uint32_t window_number() override { return 4242; }
  void set_window_level(std::uint32_t wid, int level) override {
    calls.push_back("level:" + std::to_string(wid) + ":" + std::to_string(level));
  }
  void order_front_regardless() override { calls.push_back("front"); }
  void observe_space_changes(std::function<void()> changed) override {
    calls.push_back("observe");
    // Kept rather than run, so that the test decides when a change happens.
    observers.push_back(std::move(changed));
  }
  std::vector<std::string> calls;
  std::vector<std::function<void()>> observers;
};

TEST(Stealth, FirstApplicationThenReapplicationOnEveryChange) {
  forget_stored_window_for_testing();
  on_space_changed();  // nothing stored yet: nothing to do

  auto p = std::make_shared<RecordingPlatform>();
  ASSERT_TRUE(apply_stealth(std::shared_ptr<OverlayPlatform>(p)));
  EXPECT_EQ(p->calls, (std::vector<std::string>{"sharing:0", "shadow:no", "behavior:147537",
                                                "level:4242:102", "front", "observe"}));
  // Dropping the first round leaves just the calls made by the callback.
  p->calls.clear();
  ASSERT_EQ(p->observers.size(), 1u);
  // Fired twice to show that re-applying neither uses up the stored window nor registers a second
  // observer.
  p->observers[0]();
  p->observers[0]();
  // Level, ordering, collection behaviour; sharing and shadow are not set again.
  EXPECT_EQ(p->calls, (std::vector<std::string>{"level:4242:102", "front", "behavior:147537",
                                                "level:4242:102", "front", "behavior:147537"}));
  forget_stored_window_for_testing();
}

TEST(Stealth, MissingNativeWindowIsTheNsWindowError) {
  auto r = apply_stealth(fw::Error("window not realized"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ns_window(): window not realized");
}

TEST(Stealth, CollectionBehaviourOnX11) {
  // 0x24051 contains 0x1, 0x40 and 0x20000, one bit for each of the three hints.
  auto h = hints_for_collection_behavior(kCollectionBehavior);
  EXPECT_TRUE(h.sticky);
  EXPECT_TRUE(h.skip_taskbar);
  EXPECT_TRUE(h.skip_pager);
  auto none = hints_for_collection_behavior(0x10 | 0x4000);  // stationary, bit 14: no X11 hint
  EXPECT_FALSE(none.sticky || none.skip_taskbar || none.skip_pager);
  EXPECT_TRUE(keep_above_for_level(kWindowLevel));
  EXPECT_FALSE(keep_above_for_level(0));
}

}  // namespace
}  // namespace parlavox::window
