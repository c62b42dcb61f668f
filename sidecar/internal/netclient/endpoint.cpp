#include "netclient/endpoint.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "netclient/client.hpp"
#include "support/env.hpp"

namespace quorvin::net::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  return std::stoul(std::string(p)) <= 65535;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of the proxy variable `variable` as a proxy. The value may hold a password, so no
// error text repeats it.
Result<Proxy> parse_proxy(std::string_view value, const std::string& variable) {
  Proxy proxy;
  proxy.variable = variable;
  std::string_view rest = value;
  std::string_view default_port = "80";
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string scheme = lower(rest.substr(0, scheme_end));
    if (scheme == "http") {
      proxy.kind = Proxy::Kind::http;
    } else if (scheme == "https") {
      proxy.kind = Proxy::Kind::https;
      default_port = "443";
    } else if (scheme == "socks5" || scheme == "socks5h") {
      proxy.kind = scheme == "socks5" ? Proxy::Kind::socks5 : Proxy::Kind::socks5h;
      default_port = "1080";
    } else {
      return Error("proxyconnect: " + variable + ": unsupported proxy scheme \"" + scheme +
                   "\" (http, https, socks5 and socks5h are supported)");
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    proxy.has_credentials = true;
    proxy.user = percent_decode(userinfo.substr(0, colon));
    proxy.password =
        colon == std::string_view::npos ? "" : percent_decode(userinfo.substr(colon + 1));
  }
  auto address = split_host_port(rest, default_port);
  if (!address || address->host.empty()) {
    return Error("proxyconnect: " + variable + ": invalid proxy address");
  }
  proxy.address = std::move(address.value());
  return proxy;
}

}  // namespace

std::string HostPort::joined() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<HostPort> split_host_port(std::string_view text, std::string_view default_port) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos)
      return Error("missing ']' in address \"" + std::string(text) + "\"");
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid address \"" + std::string(text) + "\"");
      port = after.substr(1);
      if (port.empty()) return Error("missing port in address \"" + std::string(text) + "\"");
    }
  } else {
    auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      hp.host = std::string(text);  // a bare IPv6 address
    } else {
      hp.host = std::string(text.substr(0, colon));
      if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (port.empty()) return Error("missing port in address \"" + std::string(text) + "\"");
      }
    }
  }
  if (!port.empty() && !valid_port(port)) {
    return Error("invalid port in address \"" + std::string(text) + "\"");
  }
  hp.port = std::string(port.empty() ? default_port : port);
  return hp;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool no_proxy_exempts(std::string_view list, const HostPort& target) {
  const std::string host = lower(target.host);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto parsed = split_host_port(entry, "");
    if (!parsed) continue;
    if (!parsed->port.empty() && parsed->port != target.port) continue;
    std::string name = lower(parsed->host);
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    if (name.empty()) continue;
    if (host == name) return true;
    if (!is_ip_address(host) && host.size() > name.size() &&
        host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string Proxy::authorization() const {
  if (!has_credentials) return "";
  return "Basic " + base64(user + ":" + password);
}

std::string Proxy::identity() const {
  return std::to_string(static_cast<int>(kind)) + '\n' + address.joined() + '\n' +
         (has_credentials ? user + '\n' + password : "");
}

Result<std::optional<Proxy>> proxy_for(const HostPort& target) {
  std::string value, variable;
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    value = std::string(trim(env::get(name)));
    variable = name;
    if (!value.empty()) break;
  }
  if (value.empty()) return std::optional<Proxy>();
  std::string exempt = env::get("NO_PROXY");
  if (exempt.empty()) exempt = env::get("no_proxy");
  if (no_proxy_exempts(exempt, target)) return std::optional<Proxy>();
  auto proxy = parse_proxy(value, variable);
  if (!proxy) return proxy.error();
  return std::optional<Proxy>(std::move(proxy.value()));
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorvin::net::detail

namespace quorvin::net {

std::string api_host() {
  std::string host = env::get("OPENAI_API_HOST");
  return host.empty() ? "api.openai.com" : host;
}

}  // namespace quorvin::net
