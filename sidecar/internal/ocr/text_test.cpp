#include "ocr/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::ocr {
namespace {

TEST(CutBytes, CountsBytesAndMaySplitACharacter) {
  std::string text = std::string(1199, 'a') + "é and more";
  std::string_view cut = cut_bytes(text, 1200);
  ASSERT_EQ(cut.size(), 1200u);
  EXPECT_EQ(cut.back(), '\xc3');  // the first byte of "é" stays, its second is gone
  EXPECT_EQ(cut_bytes("short", 1200), "short");
}

}  // namespace
}  // namespace quorvin::ocr
