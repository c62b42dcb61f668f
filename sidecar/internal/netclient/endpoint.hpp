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

struct Proxy {
  HostPort address;
  std::string authorization;  // the Proxy-Authorization value, or empty
};

// The proxy for a connection to `target` from https_proxy / HTTPS_PROXY / all_proxy /
// ALL_PROXY (the first one set and not empty), unless no_proxy / NO_PROXY exempts the target.
// An error when the variable names no usable http:// proxy.
Result<std::optional<Proxy>> proxy_for(const HostPort& target);

// True when the no_proxy list `list` exempts `target`: "*", a host name that matches the host or
// one of its parent domains (a leading dot is the same), an address, each optionally with a port
// that must then match too.
bool no_proxy_exempts(std::string_view list, const HostPort& target);

std::string base64(std::string_view data);

}  // namespace quorvin::net::detail
