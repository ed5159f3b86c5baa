#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "laminor/render/trim.h"

/// One frame of a sprite sheet as the sheet's JSON gives it.
struct SheetFrame {
  /// atlas_frame_name of the composite.
  std::string name;
  /// Where its kept rectangle lies on the sheet (top-left).
  uint32_t x = 0;
  uint32_t y = 0;
  /// The rectangle of the composite kept, and the composite's size.
  PixelRect trim;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  /// The layer-space position of the composite's top-left pixel (so the origin is its pixel
  /// (-left, -top)).
  int64_t left = 0;
  int64_t top = 0;
};

/// The name of a picture's frame in the sheets' JSON: its output name without the output
/// folder and the extension, as UTF-8.
std::string atlas_frame_name(const std::string& output_name);

/// The JSON of one sheet of `width` by `height` pixels whose picture file is `image_name` (in
/// the code page of the run), in the "JSON hash" form that sprite sheet loaders read: `frames`
/// by name, then `meta`.
std::string sheet_json(const std::vector<SheetFrame>& frames, const std::string& image_name,
                       uint32_t width, uint32_t height);
