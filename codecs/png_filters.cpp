#include "codecs/png_filters.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "codecs/png_order_x86.h"

namespace {

// The filters over `n` bytes of row `x` above row `p`. Both have `bpp` zero bytes before
// them, which stand for the pixel left of the first; the row above the first row is zeros.
void filter_sub(const uint8_t* __restrict x, size_t n, size_t bpp, uint8_t* __restrict out) {
  const uint8_t* left = x - bpp;
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(x[i] - left[i]);
}

void filter_average(const uint8_t* __restrict x, const uint8_t* __restrict p, size_t n, size_t bpp,
                    uint8_t* __restrict out) {
  const uint8_t* left = x - bpp;
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(x[i] - ((left[i] + p[i]) >> 1));
}

void filter_paeth(const uint8_t* __restrict x, const uint8_t* __restrict p, size_t n, size_t bpp,
                  uint8_t* __restrict out) {
  const uint8_t *left = x - bpp, *above_left = p - bpp;
  for (size_t i = 0; i < n; ++i) {
    const int a = left[i], b = p[i], c = above_left[i];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    out[i] = static_cast<uint8_t>(x[i] - predictor);
  }
}

// The filter heuristic's cost of a filtered row: the filtered bytes taken as signed, summed
// by their absolute values.
uint64_t cost_of(const uint8_t* row, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += static_cast<uint8_t>(std::abs(static_cast<int>(static_cast<int8_t>(row[i]))));
  return sum;
}

}  // namespace

void to_png_order(const uint8_t* __restrict source, uint32_t width, uint32_t bytes_per_pixel,
                  uint8_t* __restrict row) {
  // Read once: whether the processor shuffles bytes does not change while the program runs.
  static const bool shuffles = png_order_shuffles_available();
  if (bytes_per_pixel == 3 && shuffles) {
    const uint32_t done = bgr_to_png_order_shuffled(source, width, row);
    to_png_order_plain(source + 3 * size_t{done}, width - done, 3, row + 3 * size_t{done});
    return;
  }
  to_png_order_plain(source, width, bytes_per_pixel, row);
}

void to_png_order_plain(const uint8_t* __restrict source, uint32_t width, uint32_t bytes_per_pixel,
                        uint8_t* __restrict row) {
  if (bytes_per_pixel == 4) {
    // A pixel as one little-endian word: blue and red trade places, green and alpha stay. In
    // words the compiler does many pixels at once.
    static_assert(std::endian::native == std::endian::little, "pixels are read as words");
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t pixel;
      memcpy(&pixel, source + 4 * size_t{x}, 4);
      pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
      memcpy(row + 4 * size_t{x}, &pixel, 4);
    }
  } else if (bytes_per_pixel == 3) {
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = source[3 * x + 2];
      row[3 * x + 1] = source[3 * x + 1];
      row[3 * x + 2] = source[3 * x];
    }
  } else {
    memcpy(row, source, width);
  }
}

void filter_up(const uint8_t* __restrict x, const uint8_t* __restrict p, size_t n,
               uint8_t* __restrict out) {
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(x[i] - p[i]);
}

void apply_filter(uint8_t type, const uint8_t* x, const uint8_t* p, size_t n, size_t bpp,
                  uint8_t* out) {
  switch (type) {
    case kSub:
      return filter_sub(x, n, bpp, out);
    case kUp:
      return filter_up(x, p, n, out);
    case kAverage:
      return filter_average(x, p, n, bpp, out);
    case kPaeth:
      return filter_paeth(x, p, n, bpp, out);
    default:
      memcpy(out, x, n);
  }
}

uint8_t cheapest_filter(std::span<const uint8_t> types, const uint8_t* x, const uint8_t* p,
                        size_t n, size_t bpp, uint8_t* trial) {
  uint8_t chosen = kNone;
  uint64_t least = UINT64_MAX;
  for (uint8_t type : types) {
    const uint8_t* filtered = x;
    if (type != kNone) {
      apply_filter(type, x, p, n, bpp, trial);
      filtered = trial;
    }
    const uint64_t cost = cost_of(filtered, n);
    if (cost < least) {
      least = cost;
      chosen = type;
    }
  }
  return chosen;
}
