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

// Pages of the application itself: the embedded files' origin, and the development server's only
// in a development build. Everything else, however close, belongs to someone else.
TEST(Capability, LocalPagesAreTheApplicationOriginAndInADevelopmentBuildTheDevServer) {
  Context release;
  release.dev_url = *parse_url("http://localhost:1420/");
  Context dev = release;
  dev.dev_server = true;
  struct Case {
    const char* url;
    bool release, dev;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"parlavox://localhost/index.html", true, true},
           {"parlavox://localhost", true, true},
           {"http://localhost:1420/", false, true},
           {"http://localhost:1420/src/main.tsx?t=1", false, true},
           {"http://127.0.0.1:8088/evil.html", false, false},
           {"http://127.0.0.1:1420/", false, false},
           {"http://localhost:1421/", false, false},
           {"https://localhost:1420/", false, false},
           {"parlavox://localhost:80/index.html", false, false},
           {"parlavox://evil/index.html", false, false},
           {"parlavox://localhost.evil/index.html", false, false},
           {"http://localhost:1420@evil.test/", false, false},
           {"PARLAVOX://localhost/index.html", false, false},
           {"file:///tmp/evil.html", false, false},
           {"blob:parlavox://localhost/1234", false, false},
           {"data:text/html,<p>x</p>", false, false},
           {"about:blank", false, false},
           {"about:srcdoc", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(is_local_url(release, c.url), c.release) << c.url;
    EXPECT_EQ(is_local_url(dev, c.url), c.dev) << c.url;
  }
  // Origins as the browser reports a calling frame's.
  EXPECT_TRUE(is_local_origin(release, "parlavox://localhost"));
  EXPECT_FALSE(is_local_origin(release, "http://localhost:1420"));
  EXPECT_TRUE(is_local_origin(dev, "http://localhost:1420"));
  for (const char* other : {"null", "", "parlavox://localhost/", "http://127.0.0.1:8088"}) {
    EXPECT_FALSE(is_local_origin(dev, other)) << other;
  }
}

}  // namespace
}  // namespace fw
