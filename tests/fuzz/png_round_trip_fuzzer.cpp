// Fuzzes the PNG encoder through a libpng round trip: the input chooses the picture's shape,
// the encoding (or the banded encoder on several threads) and the pixels, and the file written
// must decode to exactly those pixels.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/png_encoder.h"
#include "codecs/png_round_trip.h"

namespace {

constexpr PngDeflater kDeflaters[] = {PngDeflater::libdeflate, PngDeflater::zlib,
                                      PngDeflater::zlib_rle, PngDeflater::isal};
// The banded encoder's pictures are this many times as tall, so that they make several bands.
constexpr uint32_t kBandedHeightFactor = 8;

// The first bytes of an input, then the pixels (repeated when the input is shorter).
struct Header {
  uint8_t width;            // 1 + this
  uint8_t height;           // 1 + this
  uint8_t bytes_per_pixel;  // 1, 3 or 4, by this modulo 3
  uint8_t deflater;         // libdeflate, zlib, zlib-rle, ISA-L, modulo 4
  uint8_t level;            // the deflater's levels, modulo their count
  uint8_t filter;           // PngRowFilter, modulo 8; from 128 on the banded encoder instead
  uint8_t palette_entries;  // 1 + this
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(Header) + 1)
    return 0;
  const Header h{data[0], data[1], data[2], data[3], data[4], data[5], data[6]};
  const uint8_t* bytes = data + sizeof(Header);
  const size_t byte_count = size - sizeof(Header);

  PngRaster raster;
  raster.width = 1u + h.width;
  const bool banded = h.filter >= 128;
  raster.height = (1u + h.height) * (banded ? kBandedHeightFactor : 1);
  raster.bytes_per_pixel = (const uint32_t[]){1, 3, 4}[h.bytes_per_pixel % 3];
  raster.stride = (size_t{raster.width} * raster.bytes_per_pixel + 3) & ~size_t{3};
  PngEncoding encoding;
  encoding.deflater = kDeflaters[h.deflater % 4];
  switch (encoding.deflater) {
    case PngDeflater::libdeflate:
      encoding.level = h.level % 13;
      break;
    case PngDeflater::isal:
      encoding.level = h.level % 4;
      break;
    case PngDeflater::zlib:
      encoding.level = h.level % 10;
      break;
    case PngDeflater::zlib_rle:
      encoding.level = 1 + h.level % 9;
      break;
  }
  encoding.filter = static_cast<PngRowFilter>(h.filter % 8);

  std::vector<uint8_t> pixels(raster.stride * raster.height);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = bytes[i % byte_count];
  raster.pixels = pixels.data();
  if (raster.bytes_per_pixel == 1) {
    // Every index used must have its entry: indices are cut to the table.
    raster.palette_entries = 1u + h.palette_entries;
    for (uint8_t& index : pixels)
      index = static_cast<uint8_t>(index % raster.palette_entries);
    for (size_t i = 0; i < raster.palette.size(); ++i)
      raster.palette[i] = bytes[(i * 7) % byte_count];
  }
  if (banded) {
    EncodedPng encoded;
    encode_png_in_bands(png_rows_of(raster), h.level % 4, 1 + h.deflater % 3, &encoded);
    if (!png_mismatch(raster, png_file_bytes(encoded)).empty())
      __builtin_trap();
  } else if (!png_round_trip_fault(raster, encoding).empty()) {
    __builtin_trap();
  }
  return 0;
}
