// The `/ws` handshake checks on arbitrary header values. The input is split at line feeds into
// Sec-WebSocket-Key, Connection, Upgrade, Sec-WebSocket-Version, Origin and the method; a field
// left out takes the value a page sends. The request has no connection behind it, so a handshake
// that passes every check ends in 500 (nothing to take over) instead of 101.
// Invariants: a refusal has its fixed form; with the page's other values, the key passes exactly
// when it is the canonical Base64 text of 16 bytes (decoded and encoded again by OpenSSL), and
// the origin exactly when it is absent, empty or one of the two page origins.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserve/text.hpp"
#include "hub.hpp"
#include "parlavox/app_origin.hpp"
#include "routes.hpp"

using namespace quorvin;

namespace {

const int g_report = ::dup(2);  // standard error is closed by the fuzzer's options

[[noreturn]] void fail(const char* what, int status, std::string_view input) {
  ::dprintf(g_report, "%s (status %d) for [%.*s]\n", what, status, static_cast<int>(input.size()),
            input.data());
  std::abort();
}

bool canonical_16_bytes(const std::string& key) {
  if (key.size() != 24) return false;
  unsigned char raw[18];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24) != 18) {
    return false;
  }
  unsigned char again[25];
  EVP_EncodeBlock(again, raw, 16);
  return key == reinterpret_cast<const char*>(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hub pages;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (std::string_view rest = input;;) {
    auto nl = rest.find('\n');
    fields.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos || fields.size() == 6) break;
    rest.remove_prefix(nl + 1);
  }
  auto field = [&](std::size_t i) -> std::optional<std::string> {
    if (i < fields.size()) return fields[i];
    return std::nullopt;
  };

  http::Request r;
  r.method = field(5).value_or("GET");
  r.target = r.path = "/ws";
  r.headers = {
      {"Host", "127.0.0.1"},
      {"Sec-WebSocket-Key", fields[0]},
      {"Connection", field(1).value_or("Upgrade")},
      {"Upgrade", field(2).value_or("websocket")},
      {"Sec-WebSocket-Version", field(3).value_or("13")},
  };
  if (auto origin = field(4)) r.headers.emplace_back("Origin", *origin);
  http::Response w;
  handleWS(
      pages, [](const http::Request& req) { return checkOrigin(req, false); }, r, w);

  const int s = w.status;
  if (s != 400 && s != 403 && s != 405 && s != 500) fail("unexpected status", s, input);
  if (w.body != std::string(http::status_text(s)) + "\n") fail("bad body", s, input);
  if (s != 500) {
    int versions = 0;
    for (const auto& [k, v] : w.headers) {
      if (http::equal_fold(k, "Sec-Websocket-Version")) versions += v == "13" ? 1 : 100;
    }
    if (versions != 1) fail("refusal without Sec-Websocket-Version: 13", s, input);
  }
  if (s == 500 && !canonical_16_bytes(fields[0])) fail("a bad key passed", s, input);
  const bool origin_ok = fields.size() < 5 || fields[4].empty() ||
                         fields[4] == parlavox::kAppOrigin ||
                         fields[4] == parlavox::kDevServerOrigin;
  if (s == 403 && origin_ok) fail("a page origin was refused", s, input);
  if (s == 500 && !origin_ok) fail("a foreign origin passed", s, input);
  if (fields.size() == 1 && canonical_16_bytes(fields[0]) && s != 500) {
    fail("a good key was refused", s, input);
  }
  if (pages.size() != 0) fail("a page without a connection was added", s, input);
  return 0;
}
