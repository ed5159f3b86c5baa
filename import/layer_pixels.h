#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs/raster.h"

/// One layer's pixels where they lie on the canvas: straight-alpha RGBA, 8 bits per sample, rows
/// from the top.
struct LayerPixels {
  int64_t x = 0;  ///< the canvas position of the top-left pixel
  int64_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

/// Decodes the PNG bytes `png` of a layer (named `name` in messages) placed at `x`,`y`: RGBA,
/// RGB and grey with alpha come in, 16-bit samples cut to 8 bits; false, with the line in
/// `error`, for a file that is no PNG, is damaged, too large for this program, or holds only
/// one channel (grey or a palette, whose transparency would be lost).
bool decode_layer_png(const std::string& name, std::span<const uint8_t> png, int64_t x, int64_t y,
                      LayerPixels* layer, std::string* error);

/// Multiplies `opacity` (0 to 1) into every alpha sample, rounded to nearest.
void apply_opacity(double opacity, LayerPixels* layer);

/// Cuts the layer at the edges of a canvas of `width` x `height`; true when a pixel with alpha
/// lay outside it.
bool clip_to_canvas(int64_t width, int64_t height, LayerPixels* layer);

/// Cuts the layer to the smallest rectangle that holds every pixel with alpha; false, leaving it
/// as it was, when no pixel has any.
bool crop_to_visible(LayerPixels* layer);

/// Draws `above` over `below` with straight alpha's source-over in doubles (rounded to nearest
/// once per sample), `below` grown to hold both; both lie on the same canvas.
void draw_over(const LayerPixels& above, LayerPixels* below);

/// The layer in the raster form that the PNG writer takes (rows bottom-up, blue-green-red-alpha).
/// Throws std::bad_alloc when memory runs out.
Raster layer_raster(const LayerPixels& layer);
