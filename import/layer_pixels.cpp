/*
 * Decodes a layer's PNG into top-down RGBA that knows its canvas position, changes it in place,
 * and turns it back into a bottom-up raster for writing. Clipping and cropping find a rectangle
 * and share one helper that copies it out, while drawing one layer over another builds a buffer
 * around both. Throughout, rgba holds exactly width * height * 4 bytes, and position and size must
 * change together with it.
 */
#include "import/layer_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/byte_source.h"
#include "codecs/png_reader.h"
#include "common/text.h"

namespace {

// Halves go up, so 127.5 becomes 128. The clamp comes before the cast because converting a double
// outside the range of uint8_t is undefined.
uint8_t rounded(double value) {
  return static_cast<uint8_t>(std::clamp(std::floor(value + 0.5), 0.0, 255.0));
}

}  // namespace

bool decode_layer_png(const std::string& name, std::span<const uint8_t> png, int64_t x, int64_t y,
                      LayerPixels* layer, std::string* error) {
  DecodeResult decoded = decode_png(name, ByteSource(png));
  if (!decoded.error.empty()) {
    *error = decoded.error;
    return false;
  }
  const Raster& raster = decoded.picture;
  const uint32_t channels = raster.bytes_per_pixel;
  // One channel is refused here, so the loop below has three cases: 2 is grey and alpha, 3 is
  // blue-green-red, 4 adds alpha.
  if (channels < 2 || channels > 4) {
    *error = format_string("%s: the layer is a %s; save layers as RGBA", name.c_str(),
                           decoded.picture.file_kind.c_str());
    return false;
  }
  layer->x = x;
  layer->y = y;
  layer->width = raster.width;
  layer->height = raster.height;
  // Widening the first factor to size_t makes the whole product 64-bit on 64-bit systems;
  // multiplying the uint32_t sides first could wrap.
  layer->rgba.assign(size_t{raster.width} * raster.height * 4, 0);
  for (uint32_t row = 0; row < raster.height; ++row) {
    // The raster's rows run bottom-up.
    const uint8_t* in = raster.pixels.get() + size_t{raster.height - 1 - row} * raster.stride;
    uint8_t* out = layer->rgba.data() + size_t{row} * raster.width * 4;
    for (uint32_t col = 0; col < raster.width; ++col, in += channels, out += 4) {
      if (channels == 2) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[1];
      } else {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = channels == 4 ? in[3] : 255;
      }
    }
  }
  return true;
}

// Colours stay as they are because alpha is straight. Alpha 255 at opacity 0.5 gives 127.5, stored
// as 128. From 1 upwards nothing is changed.
void apply_opacity(double opacity, LayerPixels* layer) {
  if (opacity >= 1)
    return;
  for (size_t i = 3; i < layer->rgba.size(); i += 4)
    layer->rgba[i] = rounded(layer->rgba[i] * opacity);
}

namespace {

// The part of `layer` inside the rectangle [x0, x1) x [y0, y1) of the canvas, which must lie
// within the layer.
void cut(int64_t x0, int64_t y0, int64_t x1, int64_t y1, LayerPixels* layer) {
  // Rows are copied into a new buffer using the layer's old position and width, so those fields
  // must be updated after the copy. With the layer at x = 10 and x0 = 12, each row skips its first
  // 2 pixels.
  const uint32_t width = static_cast<uint32_t>(x1 - x0);
  const uint32_t height = static_cast<uint32_t>(y1 - y0);
  std::vector<uint8_t> kept(size_t{width} * height * 4);
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(kept.data() + size_t{row} * width * 4,
                layer->rgba.data() +
                    (size_t(y0 - layer->y + row) * layer->width + size_t(x0 - layer->x)) * 4,
                size_t{width} * 4);
  layer->rgba = std::move(kept);
  layer->x = x0;
  layer->y = y0;
  layer->width = width;
  layer->height = height;
}

}  // namespace

bool clip_to_canvas(int64_t width, int64_t height, LayerPixels* layer) {
  // Clamps both edges to the canvas: a layer at x = -3, 10 wide, on a canvas 5 wide keeps 0 to 5.
  // One wholly to the right, at 120 on a canvas 100 wide, gets 100 for both edges and so has no
  // width left.
  const int64_t x0 = std::clamp<int64_t>(layer->x, 0, width);
  const int64_t y0 = std::clamp<int64_t>(layer->y, 0, height);
  const int64_t x1 = std::clamp<int64_t>(layer->x + layer->width, 0, width);
  const int64_t y1 = std::clamp<int64_t>(layer->y + layer->height, 0, height);
  bool outside = false;
  // Looks for lost pixels before the cut discards them. Fully transparent pixels outside do not
  // count.
  for (uint32_t row = 0; row < layer->height && !outside; ++row) {
    const int64_t y = layer->y + row;
    for (uint32_t col = 0; col < layer->width; ++col) {
      const int64_t x = layer->x + col;
      if ((x < x0 || x >= x1 || y < y0 || y >= y1) &&
          layer->rgba[(size_t{row} * layer->width + col) * 4 + 3] != 0) {
        outside = true;
        break;
      }
    }
  }
  if (x0 == layer->x && y0 == layer->y && x1 == layer->x + layer->width &&
      y1 == layer->y + layer->height)
    return outside;
  // Nothing overlaps the canvas, so the layer becomes empty but keeps a position on a canvas
  // pixel. The canvas must be at least 1 by 1, as std::clamp needs its low bound not above the
  // high one.
  if (x1 <= x0 || y1 <= y0) {
    layer->rgba.clear();
    layer->x = std::clamp<int64_t>(layer->x, 0, width - 1);
    layer->y = std::clamp<int64_t>(layer->y, 0, height - 1);
    layer->width = layer->height = 0;
    return outside;
  }
  cut(x0, y0, x1, y1, layer);
  return outside;
}

bool crop_to_visible(LayerPixels* layer) {
  // The box is in layer coordinates and starts inside out, so the first visible pixel sets all
  // four sides. x1 still at -1 afterwards means that no pixel was visible.
  int64_t x0 = layer->width;
  int64_t y0 = layer->height;
  int64_t x1 = -1;
  int64_t y1 = -1;
  for (uint32_t row = 0; row < layer->height; ++row)
    for (uint32_t col = 0; col < layer->width; ++col)
      if (layer->rgba[(size_t{row} * layer->width + col) * 4 + 3] != 0) {
        x0 = std::min<int64_t>(x0, col);
        x1 = std::max<int64_t>(x1, col);
        y0 = std::min<int64_t>(y0, row);
        y1 = std::max<int64_t>(y1, row);
      }
  if (x1 < 0)
    return false;
  if (x0 == 0 && y0 == 0 && x1 + 1 == layer->width && y1 + 1 == layer->height)
    return true;
  // Moves the box to canvas coordinates, with 1 added because cut takes exclusive ends: visible
  // columns 2 to 5 become x + 2 up to x + 6.
  cut(layer->x + x0, layer->y + y0, layer->x + x1 + 1, layer->y + y1 + 1, layer);
  return true;
}

void draw_over(const LayerPixels& above, LayerPixels* below) {
  if (above.width == 0 || above.height == 0)
    return;
  // An empty `below` is replaced outright; its leftover position would otherwise stretch the joint
  // rectangle.
  if (below->width == 0 || below->height == 0) {
    *below = above;
    return;
  }
  const int64_t x0 = std::min(above.x, below->x);
  const int64_t y0 = std::min(above.y, below->y);
  const int64_t x1 = std::max(above.x + above.width, below->x + below->width);
  const int64_t y1 = std::max(above.y + above.height, below->y + below->height);
  LayerPixels out;
  out.x = x0;
  out.y = y0;
  out.width = static_cast<uint32_t>(x1 - x0);
  out.height = static_cast<uint32_t>(y1 - y0);
  out.rgba.assign(size_t{out.width} * out.height * 4, 0);
  for (uint32_t row = 0; row < below->height; ++row)
    std::memcpy(
        out.rgba.data() + (size_t(below->y - y0 + row) * out.width + size_t(below->x - x0)) * 4,
        below->rgba.data() + size_t{row} * below->width * 4, size_t{below->width} * 4);
  for (uint32_t row = 0; row < above.height; ++row) {
    const uint8_t* src = above.rgba.data() + size_t{row} * above.width * 4;
    uint8_t* dst =
        out.rgba.data() + (size_t(above.y - y0 + row) * out.width + size_t(above.x - x0)) * 4;
    for (uint32_t col = 0; col < above.width; ++col, src += 4, dst += 4) {
      const double as = src[3] / 255.0;
      const double ab = dst[3] / 255.0;
      // Example: colour 200 at alpha 128 over opaque 100 gives ao = 1 and 200 * 0.502 + 100 *
      // 0.498, stored as 150. Dividing by ao returns the sum to straight alpha, and a pixel
      // transparent in both layers is cleared first to avoid dividing by zero.
      const double ao = as + ab * (1 - as);
      if (ao <= 0) {
        std::memset(dst, 0, 4);
        continue;
      }
      for (int c = 0; c < 3; ++c)
        dst[c] = rounded((src[c] * as + dst[c] * ab * (1 - as)) / ao);
      dst[3] = rounded(ao * 255);
    }
  }
  *below = std::move(out);
}

// The reverse of the copy in decode_layer_png: the top row goes to the last raster row, and red
// and blue change places.
Raster layer_raster(const LayerPixels& layer) {
  Raster raster = blank_raster(layer.width, layer.height, 4);
  for (uint32_t row = 0; row < layer.height; ++row) {
    const uint8_t* in = layer.rgba.data() + size_t{row} * layer.width * 4;
    uint8_t* out = raster.pixels.get() + size_t{layer.height - 1 - row} * raster.stride;
    for (uint32_t col = 0; col < layer.width; ++col, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  return raster;
}
