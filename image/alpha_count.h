#pragma once

#include <cstdint>

#include "image/image.h"

/// The partly transparent pixels of a 32-bit picture, and how many of them have a colour byte
/// above their alpha (premultiplied colour never has one).
struct AlphaCount {
  uint64_t partly_transparent = 0;
  uint64_t colour_above_alpha = 0;
};

/// Counts the pixels of `image` as it was read (before un-premultiplying); zeros for a picture
/// that has not 4 bytes per pixel.
AlphaCount count_alpha(const Image& image);

/// True when a picture taken as premultiplied looks like straight colour: more than one pixel,
/// and more than 0.5 % of the partly transparent ones, have a colour byte above alpha (a single
/// pixel is an editor's rounding).
bool looks_straight(const AlphaCount& count);
