#include "netclient/endpoint.hpp"

#include <gtest/gtest.h>

#include "netclient/client.hpp"
#include "testsupport/standin.hpp"

namespace quorvin::net::detail {
namespace {

using parlavox::testing::ScopedEnv;

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string text, host, port;
  } cases[] = {
      {"api.openai.com", "api.openai.com", "443"},
      {"127.0.0.1:8443", "127.0.0.1", "8443"},
      {"[::1]", "::1", "443"},
      {"[::1]:9", "::1", "9"},
      {"::1", "::1", "443"},
  };
  for (const auto& c : cases) {
    auto hp = split_host_port(c.text, "443");
    ASSERT_TRUE(hp) << c.text << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
  EXPECT_EQ(split_host_port("[::1]:9", "443")->joined(), "[::1]:9");
  for (const char* bad : {"host:", "host:http", "host:70000", "[::1", "[::1]x"}) {
    EXPECT_FALSE(split_host_port(bad, "443")) << bad;
  }
}

TEST(NoProxy, Matching) {
  HostPort api{"api.openai.com", "443"};
  HostPort local{"127.0.0.1", "8443"};
  struct Case {
    const char* list;
    const HostPort& target;
    bool exempt;
  } cases[] = {
      {"", api, false},
      {"*", api, true},
      {"openai.com", api, true},
      {".openai.com", api, true},
      {"*.openai.com", api, true},
      {"OpenAI.COM", api, true},
      {"i.com", api, false},  // a suffix that is not a parent domain
      {"example.com, api.openai.com", api, true},
      {"api.openai.com:443", api, true},
      {"api.openai.com:8443", api, false},
      {"127.0.0.1", local, true},
      {"127.0.0.1:8443", local, true},
      {"127.0.0.1:9", local, false},
      {"0.0.1", local, false},  // addresses match whole
      {" , localhost", local, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_exempts(c.list, c.target), c.exempt) << "'" << c.list << "'";
  }
}

TEST(ProxyFor, VariablesInOrderWithCredentials) {
  ScopedEnv a("https_proxy", std::nullopt),
      b("HTTPS_PROXY", "http://u%40x:p%3Ass@proxy.test:3128/"), c("all_proxy", "http://other:1"),
      d("ALL_PROXY", std::nullopt), e("no_proxy", std::nullopt), f("NO_PROXY", std::nullopt);
  auto p = proxy_for({"api.openai.com", "443"});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->address.joined(), "proxy.test:3128");
  EXPECT_EQ((*p)->authorization, "Basic " + base64("u@x:p:ss"));

  ScopedEnv g("https_proxy", "proxy.test");  // no scheme: http, port 80
  p = proxy_for({"api.openai.com", "443"});
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->address.joined(), "proxy.test:80");
  EXPECT_EQ((*p)->authorization, "");

  ScopedEnv h("NO_PROXY", ".openai.com");
  p = proxy_for({"api.openai.com", "443"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());
}

TEST(ProxyFor, UnsupportedSchemeKeepsPasswordOut) {
  ScopedEnv a("https_proxy", "socks5://user:secret@proxy.test:1080"), b("no_proxy", std::nullopt),
      c("NO_PROXY", std::nullopt);
  auto p = proxy_for({"api.openai.com", "443"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "proxyconnect: unsupported proxy scheme \"socks5\"");
}

TEST(ApiHost, DefaultAndSetting) {
  {
    ScopedEnv unset("OPENAI_API_HOST", std::nullopt);
    EXPECT_EQ(api_host(), "api.openai.com");
  }
  {
    ScopedEnv empty("OPENAI_API_HOST", "");
    EXPECT_EQ(api_host(), "api.openai.com");
  }
  ScopedEnv set("OPENAI_API_HOST", "127.0.0.1:8443");
  EXPECT_EQ(api_host(), "127.0.0.1:8443");
}

}  // namespace
}  // namespace quorvin::net::detail
