// Fuzzes the PNG reader over libpng. Every record that comes back must be consistent, with
// libpng's lines collected in it: the reader prints nothing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/png_reader.h"
#include "fuzz/decoded_check.h"

namespace {

// Pictures whose buffer the reader would really allocate and decode beyond this size make
// fuzzing crawl without reaching new code; larger ones are refused before allocating and stay.
constexpr uint64_t kMaxFuzzedPixelBytes = 1024 * 1024;

uint32_t u32_be(const uint8_t* data) {
  return (uint32_t{data[0]} << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
}

// Judged from the IHDR chunk right after the signature: 1 to 4 bytes per pixel. Pictures that
// would be refused as too large even at 1 byte per pixel stay.
bool is_slow_to_fuzz(const uint8_t* data, size_t size) {
  if (size < 24)
    return false;
  const uint64_t pixels = uint64_t{u32_be(data + 16)} * u32_be(data + 20);
  return pixels * 4 > kMaxFuzzedPixelBytes && pixels <= kMaxImageBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (is_slow_to_fuzz(data, size))
    return 0;
  check_decoded(decode_png("fuzz.png", std::span<const uint8_t>(data, size)));
  return 0;
}
