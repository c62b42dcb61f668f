#include "config.hpp"

#include <charconv>

#include "parlavox/app_origin.hpp"

namespace fw {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Url::origin() const {
  std::string o = scheme + "://" + host;
  if (port) o += ":" + std::to_string(*port);
  return o;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

std::optional<Url> parse_url(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  u.scheme = std::string(text.substr(0, sep));
  text.remove_prefix(sep + 3);
  auto slash = text.find('/');
  auto authority = text.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    auto port = number(authority.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(*port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

std::string page_url(const Context& context, const WindowConfig& window) {
  if (context.dev_server) return context.dev_url.origin() + context.dev_url.path;
  return std::string(parlavox::kAppOrigin) + "/" + window.url;
}

}  // namespace fw
