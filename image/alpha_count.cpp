#include "image/alpha_count.h"

#include <algorithm>

namespace {

// Partly transparent pixels with a colour byte above alpha that make a picture look straight:
// more than this many in a thousand, and more than this many pixels.
constexpr uint64_t kStraightPerThousand = 5;
constexpr uint64_t kStraightLeastPixels = 1;

}  // namespace

AlphaCount count_alpha(const Image& image) {
  AlphaCount count;
  if (image.bytes_per_pixel != 4 || image.pixels == nullptr)
    return count;
  for (uint32_t row = 0; row < image.height; ++row) {
    const uint8_t* pixel = image.pixels.get() + uint64_t{row} * image.stride;
    for (uint32_t x = 0; x < image.width; ++x, pixel += 4) {
      const uint8_t alpha = pixel[3];
      if (alpha == 0 || alpha == 255)
        continue;
      ++count.partly_transparent;
      if (std::max({pixel[0], pixel[1], pixel[2]}) > alpha)
        ++count.colour_above_alpha;
    }
  }
  return count;
}

bool looks_straight(const AlphaCount& count) {
  return count.colour_above_alpha > kStraightLeastPixels &&
         count.colour_above_alpha * 1000 > count.partly_transparent * kStraightPerThousand;
}
