#include "ocr/image.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvin::ocr {
namespace {

using Px = std::array<std::uint8_t, 4>;

// A pattern that tells every pixel's position apart.
Px pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>((x >> 8) * 16 + (y >> 8)), 0xff};
}

Image make(int x0, int y0, int w, int h) {
  Image img;
  img.x0 = x0, img.y0 = y0, img.x1 = x0 + w, img.y1 = y0 + h;
  img.pix.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = y0; y < img.y1; ++y) {
    for (int x = x0; x < img.x1; ++x) {
      Px p = pattern(x, y);
      std::copy(p.begin(), p.end(), img.at(x, y));
    }
  }
  return img;
}

Px px(const Image& img, int x, int y) {
  const std::uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(Downsample, TakesEveryOtherPixelOfEveryOtherRow) {
  struct Case {
    int x0, y0, w, h, want_w, want_h;
  } cases[] = {
      {0, 0, 1, 1, 1, 1},  // one pixel stays one
      {0, 0, 3, 3, 1, 1},  // odd: last row and column dropped
      {0, 0, 5, 3, 2, 1}, {0, 0, 2, 7, 1, 3},
      {0, 0, 1, 6, 1, 3}, {10, 20, 4, 4, 2, 2},  // a shifted origin samples from the bounds' corner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0);
    Image out = downsample(make(c.x0, c.y0, c.w, c.h));
    ASSERT_EQ(out.x0, 0);
    ASSERT_EQ(out.y0, 0);
    ASSERT_EQ(out.width(), c.want_w);
    ASSERT_EQ(out.height(), c.want_h);
    ASSERT_EQ(out.pix.size(), static_cast<std::size_t>(c.want_w) * c.want_h * 4);
    EXPECT_TRUE(out.premultiplied);
    for (int y = 0; y < c.want_h; ++y) {
      for (int x = 0; x < c.want_w; ++x) {
        EXPECT_EQ(px(out, x, y), pattern(c.x0 + 2 * x, c.y0 + 2 * y)) << x << "," << y;
      }
    }
  }
}

TEST(Downsample, ScreenSizedImageKeepsEvenCoordinates) {
  Image out = downsample(make(0, 0, 2881, 1801));
  ASSERT_EQ(out.width(), 1440);
  ASSERT_EQ(out.height(), 900);
  for (auto [x, y] : {std::pair{0, 0}, {1439, 899}, {720, 450}, {1439, 0}, {0, 899}, {333, 777}}) {
    EXPECT_EQ(px(out, x, y), pattern(2 * x, 2 * y)) << x << "," << y;
  }
}

TEST(Downsample, PremultipliesTranslucentPixels) {
  Image src;
  src.x1 = src.y1 = 1;
  src.pix = {200, 100, 50, 128};
  EXPECT_EQ(px(downsample(src), 0, 0), (Px{100, 50, 25, 128}));
  src.pix = {255, 255, 255, 0};
  EXPECT_EQ(px(downsample(src), 0, 0), (Px{0, 0, 0, 0}));
}

TEST(Png, RoundTripsOpaqueAsRgbAndTranslucentAsRgba) {
  Image opaque = downsample(make(0, 0, 64, 30));
  auto bytes = encode_png(opaque);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_GT(bytes->size(), 26u);
  EXPECT_EQ((*bytes)[25], 2);  // IHDR colour type: truecolour without alpha
  auto back = decode_png(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width(), 32);
  EXPECT_EQ(back->height(), 15);
  EXPECT_EQ(back->pix, opaque.pix);

  Image clear;
  clear.x1 = 2, clear.y1 = 1, clear.premultiplied = true;
  clear.pix = {100, 50, 25, 128, 9, 9, 9, 255};
  bytes = encode_png(clear);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ((*bytes)[25], 6);  // truecolour with alpha
  back = decode_png(*bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->premultiplied);
  EXPECT_EQ(back->pix, (std::vector<std::uint8_t>{199, 99, 49, 128, 9, 9, 9, 255}));
}

TEST(Png, DecodeRejectsWhatIsNotAPng) {
  for (const std::string& junk :
       std::vector<std::string>{"", "junk", std::string("\x89PNG\r\n\x1a\n", 8) + "truncated"}) {
    auto img = decode_png(junk);
    ASSERT_FALSE(img);
    EXPECT_FALSE(img.error().message().empty());
  }
}

}  // namespace
}  // namespace quorvin::ocr
