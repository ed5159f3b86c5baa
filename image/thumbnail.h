#pragma once

#include <cstdint>
#include <memory>

#include "image/image.h"

/// The thumbnail of a picture: scaled down so that its longer side is `longest_side` pixels
/// (the shorter side in proportion, rounded to the nearest pixel and at least 1); a picture
/// whose sides are all within `longest_side` keeps its size, never enlarged. Each thumbnail
/// pixel is the area average of the picture's pixels under it, every picture pixel weighted by
/// the part of it that the thumbnail pixel covers (exact for ratios that are not whole
/// numbers), taken in premultiplied form, so that transparent pixels lend no colour and edges
/// do not darken: alpha is the average alpha, each colour the alpha-weighted average colour,
/// both rounded to nearest; a pixel with no alpha at all is 0, 0, 0, 0. The result has 4 bytes
/// per pixel, straight alpha, in the in-memory raster form (rows bottom-up, blue-green-red-
/// alpha), offsets 0 and no name. 3-byte pictures give opaque thumbnails; 1-byte pictures are
/// looked up through their colour table as a BMP file would store it (`palette_count`
/// entries, all 256 when 0, the gray ramp past them). Null for a picture without pixels, of
/// another pixel size, or whose buffer is shorter than its rows.
std::unique_ptr<Image> make_thumbnail(const Image& picture, uint32_t longest_side = 256);

/// The most bytes make_thumbnail holds at once for a picture of `width` by `height` pixels,
/// besides the picture: the thumbnail and what scaling it takes (a row of the picture at 4
/// bytes per pixel, the sums of a thumbnail row, the shares of both axes).
uint64_t thumbnail_bytes(uint32_t width, uint32_t height, uint32_t longest_side = 256);
