#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The rows of a PNG file before compression: pixels in the file's byte order and PNG's five
// filters, shared by the PNG encoders.

/// PNG's filter type bytes.
enum : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

/// The filters the per-row choice tries: all but Average, and all five.
inline constexpr uint8_t kCheapFilters[] = {kNone, kSub, kUp, kPaeth};
inline constexpr uint8_t kAllFilters[] = {kNone, kSub, kUp, kAverage, kPaeth};

/// Bytes of one row (`width` pixels of `bytes_per_pixel`, blue-green-red(-alpha) or indices) in
/// the PNG's order: red, green, blue(, alpha), or indices. 3-byte pixels go five at a time
/// through the processor's byte shuffles where it has them.
void to_png_order(const uint8_t* __restrict source, uint32_t width, uint32_t bytes_per_pixel,
                  uint8_t* __restrict row);

/// to_png_order in plain C++ alone, the form that the shuffled one must equal.
void to_png_order_plain(const uint8_t* __restrict source, uint32_t width, uint32_t bytes_per_pixel,
                        uint8_t* __restrict row);

/// Row `x` of `n` bytes above row `p` filtered Up into `out`.
void filter_up(const uint8_t* __restrict x, const uint8_t* __restrict p, size_t n,
               uint8_t* __restrict out);

/// Row `x` filtered with `type` into `out`. `x` and `p` have `bpp` zero bytes before them,
/// which stand for the pixel left of the first; the row above the first row is zeros.
void apply_filter(uint8_t type, const uint8_t* x, const uint8_t* p, size_t n, size_t bpp,
                  uint8_t* out);

/// The filter of the smallest cost (the filtered bytes taken as signed, summed by their absolute
/// values) for row `x` among `types`; `trial` holds n bytes.
uint8_t cheapest_filter(std::span<const uint8_t> types, const uint8_t* x, const uint8_t* p,
                        size_t n, size_t bpp, uint8_t* trial);
