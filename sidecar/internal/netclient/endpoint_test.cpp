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
  HostPort v6{"::1", "443"};
  struct Case {
    const char* list;
    const HostPort& target;
    bool exempt;
  } cases[] = {
      {"", api, false},
      {"*", api, true},
      {"example.com,*", api, true},
      {"openai.com", api, true},
      {".openai.com", api, true},
      {"*.openai.com", api, true},
      {".api.openai.com", api, true},  // a leading dot matches the name itself too
      {"com", api, true},
      {"OpenAI.COM", api, true},
      {"i.com", api, false},  // a suffix that is not a parent domain
      {"api.openai.com.evil", api, false},
      {"other.openai.com", api, false},
      {"example.com, api.openai.com", api, true},
      {"example.com\tapi.openai.com", api, false},  // entries are split at commas only
      {"api.openai.com:443", api, true},
      {"api.openai.com:8443", api, false},
      {"127.0.0.1", local, true},
      {"127.0.0.1:8443", local, true},
      {"127.0.0.1:9", local, false},
      {"0.0.1", local, false},  // addresses match whole
      {"127.0.0.2", local, false},
      {" , localhost", local, false},
      {"::1", v6, true},
      {"[::1]", v6, true},
      {"[::1]:443", v6, true},
      {"[::1]:80", v6, false},
      {"::2", v6, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_exempts(c.list, c.target), c.exempt) << "'" << c.list << "'";
  }
}

// Only the https variables count, the upper-case one first; ALL_PROXY is not looked at.
TEST(ProxyFor, Variables) {
  const HostPort api{"api.openai.com", "443"};
  ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", std::nullopt),
      c("ALL_PROXY", "socks5://all:1"), d("all_proxy", "http://all:2"), e("NO_PROXY", std::nullopt),
      f("no_proxy", std::nullopt);
  auto p = proxy_for(api);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->has_value());

  ScopedEnv lower("https_proxy", "http://lower:3128");
  p = proxy_for(api);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->address.joined(), "lower:3128");
  EXPECT_EQ((*p)->variable, "https_proxy");

  ScopedEnv upper("HTTPS_PROXY", "http://upper:3128");
  p = proxy_for(api);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->address.joined(), "upper:3128");
  EXPECT_EQ((*p)->variable, "HTTPS_PROXY");

  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    ScopedEnv except(name, ".openai.com");
    p = proxy_for(api);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->has_value()) << name;
  }
  ScopedEnv upper_wins("NO_PROXY", "example.com"), lower_loses("no_proxy", "openai.com");
  p = proxy_for(api);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->has_value());
}

TEST(ProxyFor, SchemesPortsAndCredentials) {
  ScopedEnv a("https_proxy", std::nullopt), b("NO_PROXY", std::nullopt),
      c("no_proxy", std::nullopt);
  using K = Proxy::Kind;
  struct Case {
    std::string value;
    K kind;
    std::string address, user, password;
    bool credentials;
  } cases[] = {
      {"proxy.test", K::http, "proxy.test:80", "", "", false},
      {"proxy.test:3128", K::http, "proxy.test:3128", "", "", false},
      {"HTTP://proxy.test/", K::http, "proxy.test:80", "", "", false},
      {"https://proxy.test", K::https, "proxy.test:443", "", "", false},
      {"socks5://proxy.test", K::socks5, "proxy.test:1080", "", "", false},
      {"socks5h://[::1]:9050", K::socks5h, "[::1]:9050", "", "", false},
      {"http://u%40x:p%3Ass@proxy.test:3128", K::http, "proxy.test:3128", "u@x", "p:ss", true},
      {"socks5://user@proxy.test", K::socks5, "proxy.test:1080", "user", "", true},
  };
  for (const auto& c : cases) {
    ScopedEnv via("HTTPS_PROXY", c.value);
    auto p = proxy_for({"api.openai.com", "443"});
    ASSERT_TRUE(p) << c.value << ": " << p.error().message();
    ASSERT_TRUE(p->has_value()) << c.value;
    const Proxy& got = **p;
    EXPECT_EQ(got.kind, c.kind) << c.value;
    EXPECT_EQ(got.address.joined(), c.address) << c.value;
    EXPECT_EQ(got.has_credentials, c.credentials) << c.value;
    EXPECT_EQ(got.user, c.user) << c.value;
    EXPECT_EQ(got.password, c.password) << c.value;
    EXPECT_EQ(got.authorization(),
              c.credentials ? "Basic " + base64(c.user + ":" + c.password) : "")
        << c.value;
  }
}

TEST(ProxyFor, BadValuesNameTheVariableAndKeepThePasswordOut) {
  ScopedEnv a("HTTPS_PROXY", std::nullopt), b("NO_PROXY", std::nullopt),
      c("no_proxy", std::nullopt);
  struct Case {
    std::string value, error;
  } cases[] = {
      {"socks4://user:secret@proxy.test:1080",
       "proxyconnect: https_proxy: unsupported proxy scheme \"socks4\" (http, https, socks5 and "
       "socks5h are supported)"},
      {"ftp://proxy.test",
       "proxyconnect: https_proxy: unsupported proxy scheme \"ftp\" (http, https, socks5 and "
       "socks5h are supported)"},
      {"http://user:secret@proxy.test:99999", "proxyconnect: https_proxy: invalid proxy address"},
      {"http://user:secret@", "proxyconnect: https_proxy: invalid proxy address"},
  };
  for (const auto& c : cases) {
    ScopedEnv via("https_proxy", c.value);
    auto p = proxy_for({"api.openai.com", "443"});
    ASSERT_FALSE(p) << c.value;
    EXPECT_EQ(p.error().message(), c.error);
  }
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
