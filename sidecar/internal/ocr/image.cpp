#include "ocr/image.hpp"

#include <png.h>

#include <algorithm>
#include <utility>

namespace quorvin::ocr {
namespace {

// 16-bit scaling as image/color does it: x8 → x16 = x8 * 0x101, results taken >> 8.
inline std::uint8_t premultiply(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint8_t>(((c * 0x101 * a) / 0xff) >> 8);
}

inline std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
  std::uint32_t c16 = c * 0x101, a16 = a * 0x101;
  return static_cast<std::uint8_t>(((c16 * 0xffff) / a16) >> 8);
}

}  // namespace

Result<Image> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    return Error(png.message);  // libpng has already freed its state
  }
  png.format = PNG_FORMAT_RGBA;
  // A screenshot's 16-bit samples without gamma data are sRGB, not linear light.
  png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  Image img;
  img.x1 = static_cast<int>(png.width);
  img.y1 = static_cast<int>(png.height);
  img.pix.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, img.pix.data(), 0, nullptr) == 0) {
    return Error(png.message);
  }
  return img;
}

Image downsample(const Image& src) {
  int w = std::max(src.width() / 2, 1);
  int h = std::max(src.height() / 2, 1);
  Image out;
  out.x1 = w;
  out.y1 = h;
  out.premultiplied = true;
  out.pix.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  if (src.width() <= 0 || src.height() <= 0) return out;  // nothing to sample: transparent
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src.at(src.x0, src.y0 + 2 * y);
    std::uint8_t* d = out.at(0, y);
    for (int x = 0; x < w; ++x, s += 8, d += 4) {
      std::uint32_t a = s[3];
      if (a == 0xff || src.premultiplied) {
        std::copy(s, s + 4, d);
      } else {
        d[0] = premultiply(s[0], a);
        d[1] = premultiply(s[1], a);
        d[2] = premultiply(s[2], a);
        d[3] = static_cast<std::uint8_t>(a);
      }
    }
  }
  return out;
}

Result<std::string> encode_png(const Image& img) {
  if (img.width() <= 0 || img.height() <= 0) return Error("invalid image size");
  std::size_t n = static_cast<std::size_t>(img.width()) * static_cast<std::size_t>(img.height());
  bool opaque = true;
  for (std::size_t i = 0; i < n && opaque; ++i) opaque = img.pix[i * 4 + 3] == 0xff;

  // libpng's 8-bit simplified API takes straight alpha.
  std::vector<std::uint8_t> rows;
  rows.resize(n * (opaque ? 3 : 4));
  const std::uint8_t* s = img.pix.data();
  std::uint8_t* d = rows.data();
  for (std::size_t i = 0; i < n; ++i, s += 4) {
    if (opaque) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
      d += 3;
      continue;
    }
    std::uint32_t a = s[3];
    if (a == 0xff || !img.premultiplied) {
      std::copy(s, s + 4, d);
    } else if (a == 0) {
      std::fill(d, d + 4, 0);
    } else {
      d[0] = unpremultiply(s[0], a);
      d[1] = unpremultiply(s[1], a);
      d[2] = unpremultiply(s[2], a);
      d[3] = static_cast<std::uint8_t>(a);
    }
    d += 4;
  }

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width());
  png.height = static_cast<png_uint_32>(img.height());
  png.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  // Sized for the worst case so that the image is compressed once.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  if (png_image_write_to_memory(&png, out.data(), &size, 0, rows.data(), 0, nullptr) == 0) {
    return Error(png.message);
  }
  out.resize(size);
  return out;
}

}  // namespace quorvin::ocr
