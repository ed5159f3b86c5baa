// Fuzzes the BMP reader: the first byte of the input chooses the option bits, the rest is the
// file. Every record that comes back must be consistent.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/bmp_reader.h"
#include "fuzz/decoded_check.h"

namespace {

// Pictures whose buffer the reader would really allocate, zero and fill beyond this size make
// fuzzing crawl without reaching new code; larger ones are refused before allocating and stay.
constexpr uint64_t kMaxFuzzedPixelBytes = 4096;

uint32_t u32_at(const uint8_t* header, size_t offset) {
  return header[offset] | (header[offset + 1] << 8) | (header[offset + 2] << 16) |
         (uint32_t{header[offset + 3]} << 24);
}

uint64_t magnitude(uint32_t value) {
  return static_cast<int32_t>(value) < 0 ? uint64_t{0u - value} : value;
}

// The pixel buffer the reader would allocate for the file's headers (bytes the file lacks read
// as 0), computed as the reader does, without overflowing.
bool is_slow_to_fuzz(const uint8_t* file, size_t size) {
  uint8_t header[54] = {};
  for (size_t i = 0; i < sizeof header && i < size; ++i)
    header[i] = file[i];
  const uint64_t bytes_per_pixel = (header[28] | (header[29] << 8)) / 8;
  const uint64_t stride = (magnitude(u32_at(header, 18)) * bytes_per_pixel + 3) & ~uint64_t{3};
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(stride) * magnitude(u32_at(header, 22));
  return bytes > kMaxFuzzedPixelBytes && bytes <= kMaxImageBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || is_slow_to_fuzz(data + 1, size - 1))
    return 0;
  uint32_t flags = data[0] & 0x1F;
  check_decoded(decode_bmp("fuzz.bmp", std::span<const uint8_t>(data + 1, size - 1), flags));
  return 0;
}
