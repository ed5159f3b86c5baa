// Fuzzes the PNG reader over libpng. Every record that comes back must be consistent.
// libpng's default handlers print a diagnostic for every bad input: png_reader.options
// closes the harness's standard error while fuzzing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/png_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeResult result = decode_png("fuzz.png", std::span<const uint8_t>(data, size));
  if (!result.error.empty())
    return 0;
  const DecodedPicture& picture = result.picture;
  if (uint64_t{picture.stride} * picture.height != picture.size)
    __builtin_trap();
  if (picture.size != 0 && picture.pixels == nullptr)
    __builtin_trap();
  // A buffer shorter than its size shows up at its last byte.
  if (picture.size != 0) {
    volatile uint8_t last = picture.pixels[picture.size - 1];
    (void)last;
  }
  return 0;
}
