#include "config.hpp"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(ConfigTexts, VersionsAndUrls) {
  auto v = parse_semver("0.1.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3.4", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  auto u = parse_url("http://localhost:1420/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), "http://localhost:1420");
  EXPECT_EQ(u->path, "/");
  EXPECT_EQ(parse_url("parlavox://localhost")->origin(), "parlavox://localhost");
  for (const char* bad : {"localhost:1420", "http://", "http://h:99999/", "://h"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// Only a development build loads its pages from the development server.
TEST(ConfigTexts, WhereAWindowsPageComesFrom) {
  Context c;
  c.dev_url = *parse_url("http://localhost:1420/");
  WindowConfig w;
  w.url = "index.html";
  EXPECT_EQ(page_url(c, w), "parlavox://localhost/index.html");
  c.dev_server = true;
  EXPECT_EQ(page_url(c, w), "http://localhost:1420/");
}

}  // namespace
}  // namespace fw
