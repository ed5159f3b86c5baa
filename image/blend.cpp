#include "image/blend.h"

#include <algorithm>
#include <cinttypes>
#include <memory>

#include "common/checked.h"
#include "common/fatal.h"

namespace {

// The largest canvas this program composites: a side of this many pixels, and this many bytes
// of pixel data. The byte limit keeps every size within the record's 32-bit fields.
constexpr uint64_t kMaxCanvasSide = 32768;
constexpr uint64_t kMaxCanvasBytes = uint64_t{1} << 30;
static_assert(kMaxCanvasBytes <= UINT32_MAX, "canvas sizes must fit the record's size field");

// Bytes per row of a picture: width × bytes per pixel rounded up to a multiple of 4. The
// callers keep width and bytes per pixel small enough that this cannot overflow.
uint64_t row_stride(uint64_t width, uint64_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 3) & ~uint64_t{3};
}

// Refuses a grown canvas beyond the program's limits, before anything is allocated.
void check_canvas_limits(const Image& layer, uint64_t width, uint64_t height,
                         uint32_t bytes_per_pixel) {
  if (width > kMaxCanvasSide || height > kMaxCanvasSide) {
    fatal("%s: layer would grow the canvas to %" PRIu64 " x %" PRIu64
          " pixels, more than the limit of %" PRIu64 " pixels a side\n",
          layer.name.c_str(), width, height, kMaxCanvasSide);
  }
  uint64_t bytes = row_stride(width, bytes_per_pixel) * height;
  if (bytes > kMaxCanvasBytes) {
    fatal("%s: layer would grow the canvas to %" PRIu64 " x %" PRIu64 " pixels (%" PRIu64
          " bytes), more than the limit of %" PRIu64 " bytes\n",
          layer.name.c_str(), width, height, bytes, kMaxCanvasBytes);
  }
}

// Source-over of one 4-byte source pixel onto a destination pixel, on straight colour.
void blend_pixel(uint8_t* d, uint32_t destination_bytes_per_pixel, const uint8_t* s) {
  int sa = s[3];
  // A transparent source pixel leaves the destination as it is and an opaque one replaces it.
  // The rule below gives exactly these bytes for them (the weight v is 0.0 or 255.0, so every
  // product and quotient is exact), so they skip the arithmetic.
  if (sa == 0)
    return;
  if (sa == 255) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    if (destination_bytes_per_pixel == 4)
      d[3] = 255;
    return;
  }
  int da = destination_bytes_per_pixel == 4 ? d[3] : 255;
  int a = sa + (255 - sa) * da / 255;
  double v = a == 0 ? 0.0 : static_cast<double>(sa * 255) / static_cast<double>(a);
  for (int k = 0; k < 3; ++k) {
    double mixed = ((s[k] * v) + (d[k] * (255.0 - v))) / 255.0;
    d[k] = static_cast<uint8_t>(mixed);
  }
  if (destination_bytes_per_pixel == 4)
    d[3] = static_cast<uint8_t>(a);
}

}  // namespace

void check_composable(const Image& image) {
  if (image.bytes_per_pixel != 3 && image.bytes_per_pixel != 4) {
    fatal("%s: cannot composite a picture with %" PRIu32 " bytes per pixel\n", image.name.c_str(),
          image.bytes_per_pixel);
  }
  if (image.width == 0 || image.height == 0)
    return;
  uint64_t needed = 0;
  bool fits =
      checked_mul<uint64_t>(row_stride(image.width, image.bytes_per_pixel), image.height, &needed);
  if (!fits || image.pixels == nullptr || image.size < needed) {
    fatal("%s: picture data is smaller than its %" PRIu32 " x %" PRIu32 " pixels need\n",
          image.name.c_str(), image.width, image.height);
  }
}

void blend_pixels(uint8_t* destination, uint32_t destination_width, uint32_t destination_height,
                  uint32_t destination_bytes_per_pixel, const uint8_t* source,
                  uint32_t source_width, uint32_t source_height, uint32_t source_bytes_per_pixel,
                  uint32_t x, uint32_t y) {
  size_t destination_stride = row_stride(destination_width, destination_bytes_per_pixel);
  size_t source_stride = row_stride(source_width, source_bytes_per_pixel);
  // Rows are stored bottom-up: the source's bottom row lands this many rows above the
  // destination's bottom row.
  size_t first_row = destination_height - source_height - y;
  for (uint32_t i = 0; i < source_height; ++i) {
    const uint8_t* s = source + i * source_stride;
    uint8_t* d = destination + (first_row + i) * destination_stride +
                 static_cast<size_t>(x) * destination_bytes_per_pixel;
    for (uint32_t c = 0; c < source_width; ++c) {
      if (source_bytes_per_pixel == 4) {
        blend_pixel(d, destination_bytes_per_pixel, s);
      } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
      s += source_bytes_per_pixel;
      d += destination_bytes_per_pixel;
    }
  }
}

void grow_canvas(Image& canvas, const Image& layer) {
  check_composable(canvas);
  check_composable(layer);

  // Layer-space distances in 64 bits: the difference of two 32-bit offsets, and a distance
  // plus a width, need not fit 32 bits.
  int64_t dx = int64_t{layer.offset_x} - canvas.offset_x;
  int64_t dy = int64_t{layer.offset_y} - canvas.offset_y;
  int64_t w = layer.width;
  int64_t h = layer.height;
  bool inside = dx >= 0 && dy >= 0 && dx + w <= canvas.width && dy + h <= canvas.height;
  if (!inside) {
    int64_t shift_x = 0;
    int64_t shift_y = 0;
    int64_t new_width = canvas.width;
    int64_t new_height = canvas.height;
    if (dx < 0) {
      shift_x = -dx;
      new_width += shift_x;
      dx = 0;
    }
    if (dy < 0) {
      shift_y = -dy;
      new_height += shift_y;
      dy = 0;
    }
    new_width = std::max(new_width, dx + w);
    new_height = std::max(new_height, dy + h);
    check_canvas_limits(layer, new_width, new_height, canvas.bytes_per_pixel);

    auto width = static_cast<uint32_t>(new_width);
    auto height = static_cast<uint32_t>(new_height);
    auto size = static_cast<uint32_t>(row_stride(width, canvas.bytes_per_pixel) * height);
    auto grown = std::make_unique<uint8_t[]>(size);  // Zero-filled.
    blend_pixels(grown.get(), width, height, canvas.bytes_per_pixel, canvas.pixels.get(),
                 canvas.width, canvas.height, canvas.bytes_per_pixel,
                 static_cast<uint32_t>(shift_x), static_cast<uint32_t>(shift_y));
    canvas.pixels = std::move(grown);
    canvas.width = width;
    canvas.height = height;
    canvas.size = size;
    // After growth to the left or top the canvas starts where the layer does.
    if (shift_x > 0)
      canvas.offset_x = layer.offset_x;
    if (shift_y > 0)
      canvas.offset_y = layer.offset_y;
  }
  blend_pixels(canvas.pixels.get(), canvas.width, canvas.height, canvas.bytes_per_pixel,
               layer.pixels.get(), layer.width, layer.height, layer.bytes_per_pixel,
               static_cast<uint32_t>(dx), static_cast<uint32_t>(dy));
}

void Image::blend(const Image& layer) {
  grow_canvas(*this, layer);
  stride = static_cast<uint32_t>(row_stride(width, bytes_per_pixel));
}
