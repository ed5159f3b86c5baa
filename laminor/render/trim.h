#pragma once

#include <cstdint>
#include <memory>

#include "image/image.h"

/// A rectangle of a picture's pixels: its top-left pixel at column x and row y counted from the
/// top, w by h pixels.
struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

/// The smallest rectangle of a 4-byte picture that holds every pixel with alpha above 0; for a
/// picture with none, its top-left pixel alone (1 by 1), so that a trimmed picture keeps one
/// transparent pixel. The picture must hold 4 bytes per pixel and at least one pixel.
PixelRect visible_bounds(const Image& image);

/// The pixels of `rect` (which must lie inside `image`) as a picture of their own, with the
/// same bytes per pixel, and offsets moved so that every pixel keeps its place in layer space.
std::unique_ptr<Image> crop_image(const Image& image, const PixelRect& rect);
