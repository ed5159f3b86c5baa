#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "laminor/render/trim.h"

/// Where one layer of a composite lies: its source name as the documents give it, the picture
/// file it was read from, its stacking order (none for the part, which is always the bottom)
/// and its top-left pixel in layer space.
struct PlacedLayer {
  std::string source;
  std::string picture;
  std::optional<uint32_t> z;
  int64_t left = 0;
  int64_t top = 0;
};

/// How a written composite lies in layer space: the layer-space position of its top-left pixel
/// (so the layer-space origin, where every hot-spot lands, is pixel (-left, -top) of the
/// picture), its size, and its layers bottom first. `trim` is the rectangle of the full canvas
/// that was kept, when the picture was trimmed.
struct CompositeLayout {
  int64_t left = 0;
  int64_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  std::optional<PixelRect> trim;
  std::vector<PlacedLayer> layers;
};

/// The layout of `composite` with no layer placed yet.
inline CompositeLayout layout_of(const Image& composite) {
  CompositeLayout layout;
  layout.left = composite.offset_x;
  layout.top = composite.offset_y;
  layout.width = composite.width;
  layout.height = composite.height;
  layout.bytes_per_pixel = composite.bytes_per_pixel;
  return layout;
}

/// Adds the layer read from `picture` (placed in layer space) as the next one up.
inline void place_layer(CompositeLayout* layout, const std::string& source, const Image& picture,
                        std::optional<uint32_t> z) {
  layout->layers.push_back({source, picture.name, z, picture.offset_x, picture.offset_y});
}

/// The layout once the picture is cut down to `rect` of its canvas.
inline void trim_layout(CompositeLayout* layout, const PixelRect& rect) {
  layout->trim = rect;
  layout->left += rect.x;
  layout->top += rect.y;
  layout->width = rect.w;
  layout->height = rect.h;
}
