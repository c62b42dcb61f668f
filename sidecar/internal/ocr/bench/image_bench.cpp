// The image work of one capture (decode, halve, encode) on a screen-sized screenshot.
#include <benchmark/benchmark.h>

#include "ocr/image.hpp"

namespace quorvin::ocr {
namespace {

// A 2,880 × 1,800 screen: light background with dark glyph-like strokes every few rows, the
// kind of content a code editor or a browser shows.
std::string screenshot_png() {
  Image img;
  img.x1 = 2880, img.y1 = 1800;
  img.pix.resize(2880u * 1800u * 4);
  for (int y = 0; y < img.y1; ++y) {
    for (int x = 0; x < img.x1; ++x) {
      std::uint8_t* p = img.at(x, y);
      bool ink = (y % 40) < 24 && ((x * 7 + y * 3) % 23) < 5 && (x / 600) % 2 == 0;
      std::uint8_t v = ink ? 30 : 245;
      p[0] = v, p[1] = v, p[2] = static_cast<std::uint8_t>(ink ? 60 : 250), p[3] = 255;
    }
  }
  return encode_png(img).value();
}

void BM_DecodeHalveEncode(benchmark::State& state) {
  std::string png = screenshot_png();
  for (auto _ : state) {
    auto img = decode_png(png);
    auto out = encode_png(downsample(*img));
    benchmark::DoNotOptimize(out);
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_DecodeHalveEncode)->Unit(benchmark::kMillisecond);

void BM_Downsample(benchmark::State& state) {
  auto img = decode_png(screenshot_png());
  for (auto _ : state) benchmark::DoNotOptimize(downsample(*img));
}
BENCHMARK(BM_Downsample)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  std::string png = screenshot_png();
  for (auto _ : state) benchmark::DoNotOptimize(decode_png(png));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_EncodeHalf(benchmark::State& state) {
  auto src = decode_png(screenshot_png());
  Image half = downsample(*src);
  for (auto _ : state) benchmark::DoNotOptimize(encode_png(half));
}
BENCHMARK(BM_EncodeHalf)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvin::ocr
