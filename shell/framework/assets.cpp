/*
 * Answers a request path with a file's bytes and content type. serve_asset tries a fixed series of
 * keys against the loader, and content_type then labels the result by the key that answered, not
 * by the path that was asked for.
 */
#include "assets.hpp"

#include <array>
#include <utility>

namespace fw {

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  // Looks for the dot in the last segment only; otherwise "/assets.d/noext" would yield the
  // extension ".d/noext".
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const Assets& assets, std::string_view path) {
  std::string p(path.empty() ? "/" : path);
  // p holds at least "/" here, so back() is valid on an empty request too.
  if (p.back() == '/') p += "index.html";
  for (std::string key : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.load(key)) {
      // The type has to be worked out before key is moved into the response.
      std::string type(content_type(key));
      return AssetResponse{std::move(key), std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace fw
