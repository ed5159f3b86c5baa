// Checks the compositing loop against the blend rule as it is stated, for every input one
// channel's result depends on: layer alpha and colour, canvas alpha and colour (2^32
// combinations), on a 4-byte canvas; and layer alpha and colour with canvas colour on a 3-byte
// canvas (2^24). Prints the number of inputs checked and of mismatches; exit status 1 on any.
//   prove_blend [threads]

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "image/blend_pixels.h"

namespace {

// The stated rule for one colour byte and the result alpha.
uint8_t stated_colour(int s, int d, int sa, int da) {
  int a = sa + (255 - sa) * da / 255;
  double v = a == 0 ? 0.0 : static_cast<double>(sa * 255) / static_cast<double>(a);
  return static_cast<uint8_t>(((s * v) + (d * (255.0 - v))) / 255.0);
}

// All s and d for one (sa, da): a 256 x 256 canvas, row d of colour d and alpha da, under a
// layer whose column s has colour s and alpha sa. Returns the mismatches.
uint64_t check_pair(int sa, int da, uint32_t canvas_bytes) {
  std::vector<uint8_t> layer(256 * 256 * 4);
  std::vector<uint8_t> canvas(256 * 256 * canvas_bytes);
  for (int d = 0; d < 256; ++d) {
    for (int s = 0; s < 256; ++s) {
      uint8_t* l = &layer[(d * 256 + s) * 4];
      l[0] = static_cast<uint8_t>(s);
      l[1] = static_cast<uint8_t>(255 - s);
      l[2] = static_cast<uint8_t>(s ^ d);
      l[3] = static_cast<uint8_t>(sa);
      uint8_t* c = &canvas[(d * 256 + s) * canvas_bytes];
      c[0] = static_cast<uint8_t>(d);
      c[1] = static_cast<uint8_t>(d);
      c[2] = static_cast<uint8_t>(d);
      if (canvas_bytes == 4)
        c[3] = static_cast<uint8_t>(da);
    }
  }
  blend_pixels(canvas.data(), 256, 256, canvas_bytes, layer.data(), 256, 256, 4, 0, 0);
  uint64_t wrong = 0;
  const int a = sa + (255 - sa) * da / 255;
  for (int d = 0; d < 256; ++d) {
    for (int s = 0; s < 256; ++s) {
      const uint8_t* c = &canvas[(d * 256 + s) * canvas_bytes];
      wrong += c[0] != stated_colour(s, d, sa, da);
      wrong += c[1] != stated_colour(255 - s, d, sa, da);
      wrong += c[2] != stated_colour(s ^ d, d, sa, da);
      if (canvas_bytes == 4)
        wrong += c[3] != a;
    }
  }
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(atoi(argv[1]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  std::atomic<int> next{0};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int pair; (pair = next++) < 65536 + 256;) {
        if (pair < 65536)
          wrong += check_pair(pair >> 8, pair & 255, 4);
        else
          wrong += check_pair(pair - 65536, 255, 3);
      }
    });
  }
  for (std::thread& thread : pool)
    thread.join();
  printf(
      "4-byte canvas: %llu inputs (layer alpha, layer colour, canvas alpha, canvas colour); "
      "3-byte canvas: %llu inputs; %llu mismatches\n",
      1ull << 32, 1ull << 24, static_cast<unsigned long long>(wrong.load()));
  return wrong == 0 ? 0 : 1;
}
