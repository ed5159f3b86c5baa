#include "image/image.h"

namespace {

// Straight colour from one premultiplied colour byte: c / (a / 255.0), both divisions in
// double precision, truncated toward zero. A colour byte above its alpha (input that was not
// premultiplied) would give more than 255: it is stored as 255.
uint8_t unpremultiplied(uint8_t colour, double q) {
  double value = colour / q;
  if (value >= 255.0)
    return 255;
  return static_cast<uint8_t>(value);
}

}  // namespace

void Image::unpremultiply() {
  if (bytes_per_pixel != 4)
    return;
  for (uint32_t row = 0; row < height; ++row) {
    uint8_t* pixel = pixels.get() + static_cast<size_t>(row) * stride;
    for (uint32_t column = 0; column < width; ++column, pixel += 4) {
      uint8_t alpha = pixel[3];
      if (alpha == 0 || alpha == 255)
        continue;
      double q = alpha / 255.0;
      for (int k = 0; k < 3; ++k)
        pixel[k] = unpremultiplied(pixel[k], q);
    }
  }
}
