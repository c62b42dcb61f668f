// The embedded page as the build step emits it (see tools/embed_files.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace parlavox::page {

struct PageEntry {
  std::string_view path;    // "/index.html", "/assets/index-C4leIOes.js"
  std::string_view stream;  // the file's bytes as one brotli stream
  std::size_t decoded_size;
};

// Sorted by path, byte for byte. Identical files share one stream.
std::span<const PageEntry> page_entries();
// "'sha256-" + base64(SHA-256) + "'" of every script of the table.
std::span<const std::string_view> script_hash_list();

}  // namespace parlavox::page
