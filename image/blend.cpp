#include "image/blend.h"

#include "image/blend_pixels.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/raster.h"
#include "common/checked.h"
#include "common/text.h"

namespace {

// The largest canvas this program composites: kMaxCanvasBytes of pixel data, and sides no
// longer than a BMP file's signed 32-bit width and height can hold. The byte limit keeps every
// size within the record's 32-bit fields.
constexpr uint64_t kMaxCanvasSide = INT32_MAX;
static_assert(kMaxCanvasBytes <= UINT32_MAX, "canvas sizes must fit the record's size field");

// Checks a grown canvas against the program's limits, before anything is allocated.
bool canvas_within_limits(const Image& layer, uint64_t width, uint64_t height,
                          uint32_t bytes_per_pixel, Report* report) {
  if (width > kMaxCanvasSide || height > kMaxCanvasSide) {
    report->fail(Stream::err,
                 format_string("%s: layer would grow the canvas to %" PRIu64 " x %" PRIu64
                               " pixels, more than the %" PRIu64 " pixels a side can hold\n",
                               layer.name.c_str(), width, height, kMaxCanvasSide));
    return false;
  }
  uint64_t stride = row_stride(width, bytes_per_pixel);
  uint64_t bytes = 0;
  if (stride > kMaxCanvasBytes || !checked_mul(stride, height, &bytes) || bytes > kMaxCanvasBytes) {
    // The product of two sides below 2^31 and at most 4 bytes a pixel fits 64 bits.
    bytes = stride * height;
    report->fail(
        Stream::err,
        format_string("%s: layer would grow the canvas to %" PRIu64 " x %" PRIu64
                      " pixels (%" PRIu64 " bytes), more than the limit of %" PRIu64 " bytes\n",
                      layer.name.c_str(), width, height, bytes, kMaxCanvasBytes));
    return false;
  }
  return true;
}

// The source weight v = (sa × 255) / a of the blend rule, for every source alpha sa and
// destination alpha da, where a = sa + ⌊(255 - sa) × da / 255⌋: the same double division,
// made once for each of the 65536 pairs instead of once per pixel.
struct WeightTable {
  double v[256][256];
  WeightTable() {
    for (int sa = 0; sa < 256; ++sa) {
      for (int da = 0; da < 256; ++da) {
        int a = sa + (255 - sa) * da / 255;
        v[sa][da] = a == 0 ? 0.0 : static_cast<double>(sa * 255) / static_cast<double>(a);
      }
    }
  }
};

const WeightTable& weight_table() {
  static const WeightTable table;  // Built once, thread-safe; read-only after.
  return table;
}

// Source-over of one 4-byte source pixel onto a destination pixel, on straight colour.
inline void blend_pixel(uint8_t* d, uint32_t destination_bytes_per_pixel, const uint8_t* s,
                        const WeightTable& weights) {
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
  if (da == 255) {
    // Over an opaque pixel a is 255 and v is sa exactly, so every step of the rule is an exact
    // integer until the division by 255.0, whose truncation is the integer quotient.
    for (int k = 0; k < 3; ++k)
      d[k] = static_cast<uint8_t>((s[k] * sa + d[k] * (255 - sa)) / 255);
    return;
  }
  int a = sa + (255 - sa) * da / 255;
  double v = weights.v[sa][da];
  for (int k = 0; k < 3; ++k) {
    double mixed = ((s[k] * v) + (d[k] * (255.0 - v))) / 255.0;
    d[k] = static_cast<uint8_t>(mixed);
  }
  d[3] = static_cast<uint8_t>(a);
}

// What a picture that cannot be composited is, and what it should be instead.
std::string not_composable_line(const Image& image) {
  if (image.kind.ends_with("PNG")) {
    return format_string(
        "%s: cannot composite this picture (%s): save it as a 24- or 32-bit RGB or RGBA PNG\n",
        image.name.c_str(), image.kind.c_str());
  }
  if (!image.kind.empty()) {
    return format_string("%s: cannot composite this picture (%s): layers must be 24- or 32-bit\n",
                         image.name.c_str(), image.kind.c_str());
  }
  return format_string("%s: cannot composite a picture with %" PRIu32
                       " bytes per pixel: layers must be 24- or "
                       "32-bit\n",
                       image.name.c_str(), image.bytes_per_pixel);
}

// True when the buffer holds every row that the dimensions need.
bool holds_its_pixels(const Image& image, Report* report) {
  if (image.width == 0 || image.height == 0)
    return true;
  uint64_t needed = 0;
  bool fits =
      checked_mul<uint64_t>(row_stride(image.width, image.bytes_per_pixel), image.height, &needed);
  if (fits && image.pixels != nullptr && image.size >= needed)
    return true;
  report->fail(Stream::err, format_string("%s: picture data is smaller than its %" PRIu32
                                          " x %" PRIu32 " pixels need\n",
                                          image.name.c_str(), image.width, image.height));
  return false;
}

// Sets every pixel of alpha 0 to four zero bytes, in the `width` x `height` pixels at column x,
// row y (from the top) of a 4-byte picture: what growing a canvas does to the pixels it holds.
void clear_transparent_pixels(uint8_t* pixels, uint32_t picture_width, uint32_t picture_height,
                              uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  size_t stride = row_stride(picture_width, 4);
  size_t first_row = picture_height - height - y;
  for (uint32_t i = 0; i < height; ++i) {
    uint8_t* pixel = pixels + (first_row + i) * stride + size_t{x} * 4;
    for (uint32_t c = 0; c < width; ++c, pixel += 4) {
      if (pixel[3] == 0)
        memset(pixel, 0, 4);
    }
  }
}

// Copies the pixel bytes (not the row padding) of `source` into `destination` with the
// source's top-left pixel at column x, row y (from the top); both of the same bytes per pixel.
void copy_pixels(uint8_t* destination, uint32_t destination_width, uint32_t destination_height,
                 const Image& source, uint32_t x, uint32_t y) {
  uint32_t bytes_per_pixel = source.bytes_per_pixel;
  size_t destination_stride = row_stride(destination_width, bytes_per_pixel);
  size_t source_stride = row_stride(source.width, bytes_per_pixel);
  size_t row_bytes = size_t{source.width} * bytes_per_pixel;
  if (row_bytes == 0)
    return;
  size_t first_row = destination_height - source.height - y;
  for (uint32_t i = 0; i < source.height; ++i) {
    memcpy(destination + (first_row + i) * destination_stride + size_t{x} * bytes_per_pixel,
           source.pixels.get() + i * source_stride, row_bytes);
  }
}

}  // namespace

bool composable(const Image& image, Report* report) {
  if (image.bytes_per_pixel != 3 && image.bytes_per_pixel != 4) {
    report->fail(Stream::err, not_composable_line(image));
    return false;
  }
  return holds_its_pixels(image, report);
}

bool writable_alone(const Image& image, Report* report) {
  if (image.bytes_per_pixel == 1 && image.palette_count > 0)
    return holds_its_pixels(image, report);
  return composable(image, report);
}

void blend_pixels(uint8_t* destination, uint32_t destination_width, uint32_t destination_height,
                  uint32_t destination_bytes_per_pixel, const uint8_t* source,
                  uint32_t source_width, uint32_t source_height, uint32_t source_bytes_per_pixel,
                  uint32_t x, uint32_t y) {
  if (source_width == 0)
    return;
  const WeightTable& weights = weight_table();
  size_t destination_stride = row_stride(destination_width, destination_bytes_per_pixel);
  size_t source_stride = row_stride(source_width, source_bytes_per_pixel);
  // Rows are stored bottom-up: the source's bottom row lands this many rows above the
  // destination's bottom row.
  size_t first_row = destination_height - source_height - y;
  for (uint32_t i = 0; i < source_height; ++i) {
    const uint8_t* s = source + i * source_stride;
    uint8_t* d = destination + (first_row + i) * destination_stride +
                 static_cast<size_t>(x) * destination_bytes_per_pixel;
    if (source_bytes_per_pixel == 4) {
      for (uint32_t c = 0; c < source_width; ++c, s += 4, d += destination_bytes_per_pixel)
        blend_pixel(d, destination_bytes_per_pixel, s, weights);
      continue;
    }
    if (destination_bytes_per_pixel == 3) {
      memcpy(d, s, size_t{source_width} * 3);
      continue;
    }
    for (uint32_t c = 0; c < source_width; ++c, s += 3, d += destination_bytes_per_pixel) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

CanvasStack::CanvasStack(const Image& canvas)
    : canvas_(canvas),
      x_(canvas.offset_x),
      y_(canvas.offset_y),
      width_(canvas.width),
      height_(canvas.height) {}

bool CanvasStack::add(const Image& layer, Report* report) {
  if (!composable(canvas_, report) || !composable(layer, report))
    return false;
  // Layer-space distances in 64 bits: the difference of two 32-bit offsets, and a distance
  // plus a width, need not fit 32 bits.
  int64_t dx = int64_t{layer.offset_x} - x_;
  int64_t dy = int64_t{layer.offset_y} - y_;
  int64_t w = layer.width;
  int64_t h = layer.height;
  Step step{&layer, x_, y_, width_, height_, false};
  if (dx >= 0 && dy >= 0 && dx + w <= width_ && dy + h <= height_) {
    steps_.push_back(step);
    return true;
  }
  int64_t new_width = width_;
  int64_t new_height = height_;
  if (dx < 0) {
    new_width -= dx;
    x_ = layer.offset_x;  // After growth to the left the canvas starts where the layer does.
    dx = 0;
  }
  if (dy < 0) {
    new_height -= dy;
    y_ = layer.offset_y;
    dy = 0;
  }
  new_width = std::max(new_width, dx + w);
  new_height = std::max(new_height, dy + h);
  if (!canvas_within_limits(layer, new_width, new_height, canvas_.bytes_per_pixel, report))
    return false;
  width_ = static_cast<uint32_t>(new_width);
  height_ = static_cast<uint32_t>(new_height);
  step.grows = true;
  steps_.push_back(step);
  return true;
}

bool CanvasStack::grows() const {
  return std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.grows; });
}

void CanvasStack::draw_layers(Image& canvas) const {
  for (const Step& step : steps_) {
    // A growth step moves the canvas into a zeroed buffer, which turns its transparent pixels
    // into zero bytes; the pixels outside its old bounds are zero already.
    if (step.grows && canvas.bytes_per_pixel == 4) {
      clear_transparent_pixels(canvas.pixels.get(), canvas.width, canvas.height,
                               static_cast<uint32_t>(step.x - x_),
                               static_cast<uint32_t>(step.y - y_), step.width, step.height);
    }
    const Image& layer = *step.layer;
    blend_pixels(canvas.pixels.get(), canvas.width, canvas.height, canvas.bytes_per_pixel,
                 layer.pixels.get(), layer.width, layer.height, layer.bytes_per_pixel,
                 static_cast<uint32_t>(layer.offset_x - x_),
                 static_cast<uint32_t>(layer.offset_y - y_));
  }
  canvas.stride = static_cast<uint32_t>(row_stride(canvas.width, canvas.bytes_per_pixel));
}

std::unique_ptr<Image> CanvasStack::render() const {
  if (!grows()) {
    // The canvas keeps its buffer, padding bytes and all.
    std::unique_ptr<Image> result = copy_image(canvas_);
    draw_layers(*result);
    return result;
  }
  // Zero-filled, as every grown buffer.
  Raster grown = blank_raster(width_, height_, canvas_.bytes_per_pixel);
  grown.palette = canvas_.palette;
  grown.palette_count = canvas_.palette_count;
  std::unique_ptr<Image> result = image_with_raster(canvas_, std::move(grown));
  result->offset_x = static_cast<int32_t>(x_);
  result->offset_y = static_cast<int32_t>(y_);
  copy_pixels(result->pixels.get(), width_, height_, canvas_,
              static_cast<uint32_t>(canvas_.offset_x - x_),
              static_cast<uint32_t>(canvas_.offset_y - y_));
  draw_layers(*result);
  return result;
}

void CanvasStack::render_into(Image& canvas) const {
  assert(&canvas == &canvas_ && "render_into draws into the stack's own canvas");
  if (!grows()) {
    draw_layers(canvas);
    return;
  }
  std::unique_ptr<Image> grown = render();
  canvas.offset_x = grown->offset_x;
  canvas.offset_y = grown->offset_y;
  canvas.adopt(std::move(*grown));
}

// Image::blend's growing and compositing of one layer, which ends the process on a failure;
// the program stacks its layers with CanvasStack instead.

void grow_canvas(Image& canvas, const Image& layer) {
  CanvasStack stack(canvas);
  Report report;
  if (!stack.add(layer, &report))
    deliver_report(report);
  stack.render_into(canvas);
}
