#pragma once

// The pixel work of compositing, for the image module itself: CanvasStack draws with
// blend_pixels, and Image::blend grows a canvas with grow_canvas. Callers outside the module
// use CanvasStack or Image::blend.

#include <cstdint>

#include "image/image.h"

/// Composites the source pixels over the destination pixels with its top-left pixel at column
/// `x`, row `y` (counted from the top) of the destination. Both hold 3 or 4 bytes per pixel in
/// rows bottom-up with strides computed from their dimensions; the source must lie wholly
/// inside the destination (nothing is clipped).
void blend_pixels(uint8_t* destination, uint32_t destination_width, uint32_t destination_height,
                  uint32_t destination_bytes_per_pixel, const uint8_t* source,
                  uint32_t source_width, uint32_t source_height, uint32_t source_bytes_per_pixel,
                  uint32_t x, uint32_t y);

// Image::blend's step, which ends the process on a failure; the program stacks its layers with
// CanvasStack instead.

/// Grows `canvas` (pixels, size, width, height, offsets; never its bytes per pixel) until it
/// covers `layer` in layer space, then composites the layer onto it: a CanvasStack of the one
/// layer, rendered into the canvas, whose stride is then row_stride of its sides. Ends the
/// process with a one-line message naming the file when either record has other than 3 or 4
/// bytes per pixel or fewer pixel bytes than its dimensions need, or when the grown canvas
/// would pass the program's size limits.
void grow_canvas(Image& canvas, const Image& layer);
