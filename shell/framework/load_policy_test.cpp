#include "load_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace fw {
namespace {

namespace json = boost::json;

Context release() {
  Context c;
  c.dev_url = *parse_url("http://localhost:1420/");
  c.engine_urls = {"http://127.0.0.1:9999/", "ws://127.0.0.1:9999/ws"};
  c.assets.script_hashes = [](std::string_view) {
    return std::vector<std::string_view>{"'sha256-AAAA'", "'sha256-BBBB'"};
  };
  return c;
}

Context dev() {
  auto c = release();
  c.dev_server = true;
  return c;
}

// What WebKit does with the rules: the last matching rule decides, a block or a pass.
bool filter_lets_through(const std::string& rules_json, const std::string& url) {
  bool blocked = false;
  const json::value rules = json::parse(rules_json);
  for (const auto& r : rules.as_array()) {
    const auto& trigger = r.at("trigger").as_object();
    EXPECT_TRUE(trigger.at("url-filter-is-case-sensitive").as_bool());
    std::regex filter(std::string(trigger.at("url-filter").as_string()));
    if (!std::regex_search(url, filter)) continue;
    auto type = r.at("action").at("type").as_string();
    EXPECT_TRUE(type == "block" || type == "ignore-previous-rules") << type;
    blocked = type == "block";
  }
  return !blocked;
}

// The application's own files and object addresses, the engine's HTTP routes and its one socket;
// in a development build its server and live-reload socket too. Nothing else, however close.
TEST(LoadPolicy, FilterLetsThroughOnlyTheOwnOriginsAndTheEngine) {
  struct Case {
    const char* url;
    bool release, dev;
  };
  const auto rules_release = content_filter_rules(release());
  const auto rules_dev = content_filter_rules(dev());
  for (const Case& c : std::initializer_list<Case>{
           {"parlavox://localhost/index.html", true, true},
           {"parlavox://localhost/assets/flowDiagram-abc.js", true, true},
           {"blob:parlavox://localhost/4f1c-77", true, true},
           {"http://127.0.0.1:9999/capture", true, true},
           {"http://127.0.0.1:9999/language?lang=Go", true, true},
           {"ws://127.0.0.1:9999/ws", true, true},
           {"http://localhost:1420/src/main.tsx", false, true},
           {"ws://localhost:1420/?token=x", false, true},
           {"blob:http://localhost:1420/77", false, true},
           {"parlavox://localhost.evil/x", false, false},
           {"parlavox://evil/index.html", false, false},
           {"parlavox://localhost@evil/", false, false},
           {"http://127.0.0.1:9999@evil.test/x", false, false},
           {"http://127.0.0.1:99999/", false, false},
           {"http://127a0a0a1:9999/", false, false},
           {"http://127.0.0.2:9999/", false, false},
           {"http://127.0.0.1:8080/img?q=secret", false, false},
           {"https://127.0.0.1:9999/", false, false},
           {"ws://127.0.0.1:9999/ws2", false, false},
           {"ws://127.0.0.1:9999/other", false, false},
           {"wss://127.0.0.1:9999/ws", false, false},
           {"ws://127.0.0.1:8080/ws", false, false},
           {"http://localhost:1421/", false, false},
           {"https://localhost:1420/", false, false},
           {"blob:http://127.0.0.1:8080/1", false, false},
           {"file:///etc/passwd", false, false},
           {"ftp://127.0.0.1/x", false, false},
           {"https://example.com/parlavox://localhost/", false, false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(filter_lets_through(rules_release, c.url), c.release);
    EXPECT_EQ(filter_lets_through(rules_dev, c.url), c.dev);
    EXPECT_EQ(may_load(release(), c.url), c.release);
    EXPECT_EQ(may_load(dev(), c.url), c.dev);
  }
  // WebKit passes data: addresses by itself; the shell's view of the rules agrees.
  EXPECT_TRUE(may_load(release(), "data:image/png;base64,AAAA"));
}

std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::istringstream in(policy);
  for (std::string d; std::getline(in, d, ';');) {
    auto start = d.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    d = d.substr(start);
    auto space = d.find(' ');
    EXPECT_TRUE(out.emplace(d.substr(0, space), d.substr(space + 1)).second) << d;
  }
  return out;
}

// Scripts only from the page (its hashes listed), connections only to the engine, images from
// the page, data: and blob:, styles from the page and inline for the diagram renderer; every other
// fetch falls to default-src 'none', and no form target or base address is allowed.
TEST(LoadPolicy, PolicyAllowsOnlyThePageAndTheEngine) {
  auto d = directives(content_security_policy(release(), "/index.html"));
  std::map<std::string, std::string> want{
      {"default-src", "'none'"},
      {"script-src", "parlavox://localhost 'sha256-AAAA' 'sha256-BBBB'"},
      {"style-src", "parlavox://localhost 'unsafe-inline'"},
      {"img-src", "parlavox://localhost data: blob:"},
      {"connect-src", "http://127.0.0.1:9999 ws://127.0.0.1:9999/ws"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  EXPECT_EQ(d, want);

  // A development build adds its server: its scripts, styles and images, and its live-reload
  // socket.
  auto dv = directives(content_security_policy(dev(), "/index.html"));
  EXPECT_EQ(dv["script-src"],
            "parlavox://localhost http://localhost:1420 'sha256-AAAA' 'sha256-BBBB'");
  EXPECT_EQ(dv["style-src"], "parlavox://localhost http://localhost:1420 'unsafe-inline'");
  EXPECT_EQ(dv["img-src"], "parlavox://localhost http://localhost:1420 data: blob:");
  EXPECT_EQ(dv["connect-src"], "ws://localhost:1420 http://127.0.0.1:9999 ws://127.0.0.1:9999/ws");
  EXPECT_EQ(dv["default-src"], "'none'");
}

// In a development build the page comes from the development server, which must send the
// shell's policy (the page has no inline script, so no hash).
TEST(LoadPolicy, TheDevelopmentServerSendsTheSamePolicy) {
  auto c = dev();
  c.assets.script_hashes = [](std::string_view) { return std::vector<std::string_view>{}; };
  std::ifstream f(VITE_CONFIG);
  ASSERT_TRUE(f) << VITE_CONFIG;
  std::string config((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The config writes the policy as string literals joined with "+"; join them back.
  auto start = config.find("const DEV_SERVER_POLICY =");
  ASSERT_NE(start, std::string::npos);
  std::string joined;
  std::regex literal(R"re("([^"]*)"|'([^']*)')re");
  auto end = config.find(';', config.find("frame-ancestors", start));
  std::string decl = config.substr(start, config.find('\n', end) - start);
  for (std::sregex_iterator it(decl.begin(), decl.end(), literal), last; it != last; ++it) {
    joined += (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
  }
  EXPECT_EQ(joined, content_security_policy(c, "/index.html"));
}

}  // namespace
}  // namespace fw
