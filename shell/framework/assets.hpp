// Serving the embedded page under the application's URL scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace fw {

struct AssetResponse {
  std::string key;  // the table key that answered
  std::string bytes;
  std::string content_type;
};

// The file for a request path: the exact key, then with ".html" added, then the path followed by
// "/index.html", and last the entry "/index.html". nullopt when not even the entry exists.
std::optional<AssetResponse> serve_asset(const Assets& assets, std::string_view path);

// The standard content type of the file's extension.
std::string_view content_type(std::string_view path);

}  // namespace fw
