#include "codecs/png_order_x86.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

bool png_order_shuffles_available() {
  return __builtin_cpu_supports("ssse3");
}

__attribute__((target("ssse3"))) uint32_t bgr_to_png_order_shuffled(
    const uint8_t* __restrict source, uint32_t width, uint8_t* __restrict row) {
  // Five pixels of 16 bytes trade their first and third bytes; the 16th byte, the next pixel's
  // blue, is written as it stands and overwritten by the next five or the plain loop.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t x = 0;
  for (; width - x >= 6; x += 5) {
    const __m128i pixels =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * size_t{x}));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 3 * size_t{x}),
                     _mm_shuffle_epi8(pixels, order));
  }
  return x;
}

#else

bool png_order_shuffles_available() {
  return false;
}

uint32_t bgr_to_png_order_shuffled(const uint8_t* __restrict, uint32_t, uint8_t* __restrict) {
  return 0;
}

#endif
