#include "laminor/render/trim.h"

#include <algorithm>
#include <cstring>

#include "codecs/decoded_picture.h"

namespace {

// The first byte of pixel (x, y), y counted from the top: rows are stored bottom-up.
const uint8_t* pixel_at(const Image& image, size_t stride, uint32_t x, uint32_t y) {
  return image.pixels.get() + (size_t{image.height} - 1 - y) * stride + size_t{x} * 4;
}

}  // namespace

PixelRect visible_bounds(const Image& image) {
  const size_t stride = row_stride(image.width, 4);
  uint32_t left = image.width, right = 0, top = image.height, bottom = 0;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = pixel_at(image, stride, 0, y);
    // The row's first visible pixel from the left; none in a transparent row.
    uint32_t first = 0;
    while (first < image.width && row[size_t{first} * 4 + 3] == 0)
      ++first;
    if (first == image.width)
      continue;
    // Its last from the right, which the first bounds: the pixels between change nothing.
    uint32_t last = image.width - 1;
    while (row[size_t{last} * 4 + 3] == 0)
      --last;
    left = std::min(left, first);
    right = std::max(right, last);
    top = std::min(top, y);
    bottom = y;
  }
  if (left > right || top > bottom)
    return PixelRect{0, 0, 1, 1};
  return PixelRect{left, top, right - left + 1, bottom - top + 1};
}

std::unique_ptr<Image> crop_image(const Image& image, const PixelRect& rect) {
  auto cropped = std::make_unique<Image>();
  cropped->name = image.name;
  cropped->kind = image.kind;
  cropped->bytes_per_pixel = image.bytes_per_pixel;
  cropped->width = rect.w;
  cropped->height = rect.h;
  cropped->stride = static_cast<uint32_t>(row_stride(rect.w, image.bytes_per_pixel));
  cropped->size = cropped->stride * rect.h;  // No larger than the picture it comes from.
  cropped->pixels = allocate_pixels(cropped->size);
  cropped->offset_x = static_cast<int32_t>(int64_t{image.offset_x} + rect.x);
  cropped->offset_y = static_cast<int32_t>(int64_t{image.offset_y} + rect.y);
  cropped->palette = image.palette;
  cropped->palette_count = image.palette_count;
  const size_t stride = row_stride(image.width, image.bytes_per_pixel);
  const size_t row_bytes = size_t{rect.w} * image.bytes_per_pixel;
  for (uint32_t y = 0; y < rect.h; ++y) {
    const uint8_t* from = image.pixels.get() + (size_t{image.height} - 1 - (rect.y + y)) * stride +
                          size_t{rect.x} * image.bytes_per_pixel;
    memcpy(cropped->pixels.get() + (size_t{rect.h} - 1 - y) * cropped->stride, from, row_bytes);
  }
  return cropped;
}
