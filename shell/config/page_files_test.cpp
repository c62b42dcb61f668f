// What must hold for any embedded page: every entry decodes to its size, and every script's
// hash is listed once per script path.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "page_files.hpp"
#include "page_table.hpp"

namespace parlavox {
namespace {

// Computes a script's hash from its decoded bytes in the same quoted form as the table's list, so
// the two can be compared as plain strings.
std::string hash_of(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  // For the 32 digest bytes this is 4 * ((32 + 2) / 3) + 1 = 45: 44 base64 characters and the
  // terminating NUL that EVP_EncodeBlock writes. Resizing to the returned length drops the NUL.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, static_cast<int>(n))));
  return "'sha256-" + b64 + "'";
}

bool is_script(std::string_view path) {
  return path.ends_with(".js");
}

TEST(PageTable, EntryIsPresentAndKeysAreExact) {
  auto index = load_page_file("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<html"), std::string::npos);
  // A different case, a lost leading slash, an added trailing slash and the empty path must all
  // miss, because the lookup does not normalise its argument.
  EXPECT_FALSE(load_page_file("/Index.html"));
  EXPECT_FALSE(load_page_file("index.html"));
  EXPECT_FALSE(load_page_file("/index.html/"));
  EXPECT_FALSE(load_page_file(""));
}

TEST(PageTable, EveryEntryDecodesAndEveryScriptHashIsListedOncePerPath) {
  auto hashes = script_hashes("/index.html");
  std::size_t scripts = 0;
  for (const auto& e : page::page_entries()) {
    auto bytes = load_page_file(e.path);
    ASSERT_TRUE(bytes.has_value()) << e.path;
    EXPECT_EQ(bytes->size(), e.decoded_size) << e.path;
    if (!is_script(e.path)) continue;
    ++scripts;
    auto h = hash_of(*bytes);
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), h), hashes.end()) << e.path;
  }
  // Compares with the number of script paths, not of distinct contents: two scripts with equal
  // bytes must put the same hash in the list twice.
  EXPECT_EQ(hashes.size(), scripts);
  for (auto h : hashes) EXPECT_EQ(h.size(), 53u) << h;  // "'sha256-" + 44 base64 + "'"
}

TEST(PageTable, KeysAreSortedAndStartWithASlash) {
  auto entries = page::page_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i].path.starts_with("/")) << entries[i].path;
    if (i > 0) {
      // The binary search in load_page_file relies on this order. Strictly less also rules out
      // duplicate keys.
      EXPECT_LT(entries[i - 1].path, entries[i].path);
    }
  }
}

}  // namespace
}  // namespace parlavox
