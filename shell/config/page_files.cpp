/*
 * Finds a file in the path-sorted page table by binary search and decodes its brotli stream into a
 * string of the recorded size.
 */
#include "page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "page_table.hpp"

namespace parlavox {

std::optional<std::string> load_page_file(std::string_view path) {
  auto entries = page::page_entries();
  auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const page::PageEntry& e, std::string_view p) { return e.path < p; });
  // For a missing key the search stops at the next greater key or at the end, so both cases must
  // be ruled out before the entry is used.
  if (it == entries.end() || it->path != path) return std::nullopt;
  std::string out(it->decoded_size, '\0');
  std::size_t n = out.size();
  auto rc = BrotliDecoderDecompress(it->stream.size(),
                                    reinterpret_cast<const std::uint8_t*>(it->stream.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // n goes in as the buffer's capacity and comes back as the number of bytes written, so a stream
  // shorter than decoded_size also gives nullopt.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != out.size()) return std::nullopt;
  return out;
}

std::vector<std::string_view> script_hashes(std::string_view /*html_path*/) {
  auto list = page::script_hash_list();
  return {list.begin(), list.end()};
}

}  // namespace parlavox
