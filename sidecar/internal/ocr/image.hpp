// Screenshot images in memory: PNG decode and encode (libpng) and the halving that the OCR
// works on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quorvin::ocr {

// 8-bit RGBA pixels over the bounds [x0, x1) × [y0, y1), rows packed without padding.
struct Image {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Colour channels already multiplied by alpha (as downsample makes them), or straight (as a
  // PNG stores them).
  bool premultiplied = false;
  std::vector<std::uint8_t> pix;

  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  // The four channels of pixel (x, y), which must lie within the bounds.
  const std::uint8_t* at(int x, int y) const {
    return pix.data() + (static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(width()) +
                         static_cast<std::size_t>(x - x0)) *
                            4;
  }
  std::uint8_t* at(int x, int y) {
    return const_cast<std::uint8_t*>(std::as_const(*this).at(x, y));
  }
};

// A PNG of any colour type or depth, as straight-alpha RGBA with its origin at (0, 0).
Result<Image> decode_png(std::string_view bytes);

// Every second pixel of every second row, unfiltered, as premultiplied RGBA at (0, 0): odd
// sizes lose their last column or row, and a dimension of one pixel stays one.
Image downsample(const Image& src);

// PNG with libpng's default compression: RGB when every pixel is opaque, else RGBA.
Result<std::string> encode_png(const Image& img);

}  // namespace quorvin::ocr
