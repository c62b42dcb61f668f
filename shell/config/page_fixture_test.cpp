// The build step over a small page folder: identical files share a stream, nested folders get
// "/" keys, bytes come back exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "page_files.hpp"
#include "page_table.hpp"

namespace parlavox {
namespace {

namespace fs = std::filesystem;

const page::PageEntry* entry(std::string_view path) {
  for (const auto& e : page::page_entries()) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

TEST(PageFixture, IdenticalFilesShareOneStreamAndDecodeAlike) {
  auto* a = entry("/assets/classDiagram-X-57hQUEje.js");
  auto* b = entry("/assets/classDiagram-v2-Y-57hQUEje.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stream.data(), b->stream.data());
  EXPECT_EQ(load_page_file(a->path), load_page_file(b->path));
  // Both paths are scripts: the shared content is listed twice.
  auto hashes = script_hashes("/index.html");
  EXPECT_EQ(hashes.size(), 4u);
}

TEST(PageFixture, EveryFileComesBackByteForByte) {
  const fs::path dir = PAGE_FIXTURE_DIR;
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::ifstream in(f.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto key = "/" + fs::relative(f.path(), dir).generic_string();
    EXPECT_EQ(load_page_file(key), s.str()) << key;
  }
  EXPECT_EQ(page::page_entries().size(), files);
  EXPECT_EQ(load_page_file("/assets/empty.js"), "");
  EXPECT_TRUE(load_page_file("/assets/nested/deep.txt"));
}

}  // namespace
}  // namespace parlavox
