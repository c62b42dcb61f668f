// Where a connection goes: the API host's address and the proxy that the environment names for
// it. Plain text handling, kept apart from the network code so that it can be tested alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvin::net::detail {

struct HostPort {
  std::string host;  // a name or an address; IPv6 without brackets
  std::string port;
  // host:port as it goes into a Host header or a CONNECT line (IPv6 in brackets).
  std::string joined() const;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port is `default_port` when none is given.
Result<HostPort> split_host_port(std::string_view text, std::string_view default_port);

bool is_ip_address(const std::string& host);

// A proxy from the environment. Its credentials never go into a log line or an error text.
struct Proxy {
  enum class Kind {
    http,     // CONNECT over TCP
    https,    // CONNECT over TLS to the proxy (its certificate verified like the service's)
    socks5,   // RFC 1928; the target's name is resolved here and its address sent
    socks5h,  // RFC 1928; the target's name is sent for the proxy to resolve
  };
  Kind kind = Kind::http;
  HostPort address;
  bool has_credentials = false;  // the URL carried user[:password]
  std::string user;
  std::string password;
  std::string variable;  // the environment variable that named it

  // The Proxy-Authorization value of a CONNECT (RFC 7617 Basic), or empty.
  std::string authorization() const;
  // Equal for two proxies that would make the same connection (credentials included).
  std::string identity() const;
};

// The proxy for a TLS connection to `target` from HTTPS_PROXY / https_proxy (the first one set
// and not empty), unless NO_PROXY / no_proxy exempts the target. A value without a scheme is an
// http:// proxy. An error, naming the variable, when the value is no usable proxy URL.
Result<std::optional<Proxy>> proxy_for(const HostPort& target);

// True when the no_proxy list `list` exempts `target`: "*", a host name that matches the host or
// one of its parent domains (a leading dot is the same), an address, each optionally with a port
// that must then match too.
bool no_proxy_exempts(std::string_view list, const HostPort& target);

std::string base64(std::string_view data);

}  // namespace quorvin::net::detail
