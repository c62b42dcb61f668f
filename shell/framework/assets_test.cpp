/*
 * Checks the lookup order of serve_asset and the extension table of content_type against a small
 * in-memory set of files. The table helper stands in for the embedded page by giving Assets a
 * loader over a map.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <map>

namespace fw {
namespace {

// The lambda takes the map over, so the returned Assets does not depend on the argument's
// lifetime. std::less<> lets find accept a string_view without building a string first.
Assets table(std::map<std::string, std::string, std::less<>> files) {
  Assets a;
  a.load = [files = std::move(files)](std::string_view p) -> std::optional<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return a;
}

TEST(Assets, FallbacksInOrder) {
  auto a = table({{"/index.html", "entry"},
                  {"/about.html", "about"},
                  {"/docs/index.html", "docs"},
                  {"/assets/app.js", "js"}});
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/Index.html", "/index.html"},
      {"/missing.js", "/index.html"},
  };
  // Checks the key as well as success, since the final fallback to "/index.html" would make a
  // wrong lookup succeed too.
  for (const auto& c : cases) {
    auto r = serve_asset(a, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
  }
  EXPECT_EQ(serve_asset(a, "/assets/app.js")->content_type, "text/javascript");
  EXPECT_EQ(serve_asset(a, "/missing.js")->content_type, "text/html");  // the entry answered
  // With no files at all, even the last fallback finds nothing.
  EXPECT_FALSE(serve_asset(table({}), "/index.html"));
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/assets/index-C4leIOes.js"), "text/javascript");
  EXPECT_EQ(content_type("/assets/index-wcRBhMII.css"), "text/css");
  EXPECT_EQ(content_type("/assets/font.woff2"), "font/woff2");
  // The dot belongs to the folder, so the file has no extension and gets the default type.
  EXPECT_EQ(content_type("/assets.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace fw
