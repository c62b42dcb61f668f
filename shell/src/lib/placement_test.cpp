#include "placement.hpp"

#include <gtest/gtest.h>

#include "testing/fake_app.hpp"

namespace parlavox {
namespace {

TEST(Placement, ArithmeticTable) {
  struct Case {
    fw::PhysicalSize monitor, window;
    fw::PhysicalPosition want;
  };
  const Case cases[] = {
      {{2880, 1800}, {1600, 1728}, {1260, 36}},  // 800 x 864 at scale 2
      {{1920, 1080}, {800, 864}, {1100, 108}},
      {{1920, 1800}, {800, 1727}, {1100, 36}},  // an odd difference halves toward zero
      {{810, 1080}, {800, 864}, {0, 108}},      // narrower than the window plus 20
      {{1920, 600}, {800, 864}, {1100, 0}},     // shorter than the window
      {{100, 100}, {800, 864}, {0, 0}},
      {{0, 0}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto p = overlay_position(c.monitor, c.window);
    EXPECT_EQ(p.x, c.want.x) << c.monitor.width << "x" << c.monitor.height;
    EXPECT_EQ(p.y, c.want.y) << c.monitor.width << "x" << c.monitor.height;
  }
}

TEST(Placement, QueriesThatFail) {
  testing::FakeWindow w;
  place_overlay(w);  // no monitor known: not moved
  EXPECT_FALSE(w.position);

  w.monitor = fw::Monitor{"primary", {1920, 1080}, {0, 0}, 1};
  w.failing = {"outer_size"};
  place_overlay(w);  // the monitor's size stands in for the window's
  ASSERT_TRUE(w.position);
  EXPECT_EQ(w.position->x, 0);
  EXPECT_EQ(w.position->y, 0);

  // Another monitor: its size counts, its origin does not.
  w.failing.clear();
  w.monitor = fw::Monitor{"second", {1280, 1024}, {1920, 0}, 1};
  place_overlay(w);
  EXPECT_EQ(w.position->x, 1280 - 800 - 20);
  EXPECT_EQ(w.position->y, (1024 - 864) / 2);

  w.failing = {"current_monitor"};
  w.position.reset();
  place_overlay(w);
  EXPECT_FALSE(w.position);

  w.failing = {"set_position"};
  w.monitor = fw::Monitor{"primary", {1920, 1080}, {0, 0}, 1};
  w.calls.clear();
  place_overlay(w);  // a refused move is ignored: asked for once, nothing after it
  ASSERT_TRUE(w.requested_position);
  EXPECT_EQ(w.requested_position->x, 1100);
  EXPECT_EQ(w.requested_position->y, 108);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"current_monitor", "outer_size", "set_position"}));
}

}  // namespace
}  // namespace parlavox
