// Fuzzes the BMP reader: the first byte of the input chooses the option bits, the rest is the
// file. Every record that comes back must be consistent.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/bmp_reader.h"

namespace {

// Pictures whose buffer the reader would really allocate, zero and fill beyond this size make
// fuzzing crawl without reaching new code; larger ones are refused before allocating and stay.
constexpr uint64_t kMaxFuzzedPixelBytes = 16 * 1024 * 1024;

uint32_t u32_at(const uint8_t* data, size_t offset) {
  return data[offset] | (data[offset + 1] << 8) | (data[offset + 2] << 16) |
         (uint32_t{data[offset + 3]} << 24);
}

uint32_t magnitude(uint32_t value) {
  return static_cast<int32_t>(value) < 0 ? 0u - value : value;
}

bool is_slow_to_fuzz(const uint8_t* file, size_t size) {
  if (size < 30)
    return false;
  uint64_t bits = file[28] | (file[29] << 8);
  uint64_t bytes = uint64_t{magnitude(u32_at(file, 18))} * magnitude(u32_at(file, 22)) * bits / 8;
  return bytes > kMaxFuzzedPixelBytes && bytes <= kMaxImageBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || is_slow_to_fuzz(data + 1, size - 1))
    return 0;
  uint32_t flags = data[0] & 0x1F;
  DecodeResult result = decode_bmp("fuzz.bmp", std::span<const uint8_t>(data + 1, size - 1), flags);
  if (!result.error.empty())
    return 0;
  const DecodedPicture& picture = result.picture;
  if (uint64_t{picture.stride} * picture.height != picture.size)
    __builtin_trap();
  if (picture.size != 0 && picture.pixels == nullptr)
    __builtin_trap();
  // Touch every byte so that a buffer shorter than its size shows up.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < picture.size; ++i)
    sum = sum + picture.pixels[i];
  return 0;
}
