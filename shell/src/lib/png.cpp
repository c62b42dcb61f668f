/*
 * Decodes PNG bytes held in memory into RGBA pixels with libpng's simplified read interface.
 */
#include "png.hpp"

#include <png.h>

namespace parlavox {

std::optional<fw::Image> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Must precede PNG_IMAGE_SIZE, which depends on it: 2 x 3 pixels take 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  fw::Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace parlavox
