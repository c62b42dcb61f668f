#include "capability.hpp"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(Capability, OnlyGrantedCommandsOfTheNamedWindow) {
  std::vector<Capability> caps{
      {"main-capability", {"main"}, true, {"window|minimize", "event|listen"}}};
  EXPECT_TRUE(command_allowed(caps, "main", "window|minimize"));
  EXPECT_FALSE(command_allowed(caps, "main", "window|close"));
  EXPECT_FALSE(command_allowed(caps, "main", "Window|minimize"));
  EXPECT_FALSE(command_allowed(caps, "other", "window|minimize"));
  caps[0].local = false;  // remote pages get nothing from a local capability
  EXPECT_FALSE(command_allowed(caps, "main", "window|minimize"));
  EXPECT_TRUE(is_framework_command("window|minimize"));
  EXPECT_FALSE(is_framework_command("toggle_click_through"));
}

}  // namespace
}  // namespace fw
