#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/output_file.h"

/// How hard the PNG writer compresses: `fast` for everyday runs, `small` for files to ship.
enum class PngCompression { fast, small };

/// What compresses the filtered rows into the IDAT data.
enum class PngDeflater {
  libdeflate,  // libdeflate in one call, levels 0 to 12
  isal,        // ISA-L's igzip, fed the rows as they are filtered, levels 0 to 3
  zlib,        // zlib's default strategy, levels 0 to 9
  zlib_rle,    // zlib's run-length strategy (matches at distance 1 only), levels 1 to 9
};

/// How each row's PNG filter is chosen.
enum class PngRowFilter {
  none,
  sub,
  up,
  average,
  paeth,
  // The filter with the smallest sum of absolute (signed) filtered bytes, tried on every row
  // among None, Sub, Up and Paeth ...
  adaptive,
  // ... on every fourth row, whose choice the next three rows keep ...
  sampled,
  // ... and on every row among all five filters.
  best,
};

/// One way of encoding: the deflater, its level, and the row filter choice.
struct PngEncoding {
  PngDeflater deflater = PngDeflater::libdeflate;
  int level = 1;
  PngRowFilter filter = PngRowFilter::none;
};

/// The encoding that `compression` stands for, for pictures of `bytes_per_pixel` bytes.
PngEncoding png_encoding_for(PngCompression compression, uint32_t bytes_per_pixel);

/// The bytes that encode_png holds while it encodes a picture of `width` x `height` pixels of
/// `bytes_per_pixel` with `encoding`: its row, filter and output buffers and the compressor's
/// state. The output buffer is counted at its reserved size, the most the compressed data takes.
uint64_t png_encoder_bytes(uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                           const PngEncoding& encoding);

/// A picture to encode: rows bottom-up, `stride` bytes apart; 4 bytes per pixel are
/// blue-green-red-alpha, 3 blue-green-red, 1 an index into `palette` (red, green, blue).
struct PngRaster {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  size_t stride = 0;
  std::array<uint8_t, 3 * 256> palette{};
  uint32_t palette_entries = 0;
};

/// A PNG file's bytes as pieces to write in order. They lie in buffers that the encoding
/// thread keeps for its next picture: valid until that thread encodes again or this record
/// ends, which gives back buffers above the kept size.
struct PngRows;

class EncodedPng {
 public:
  EncodedPng() = default;
  ~EncodedPng();
  EncodedPng(const EncodedPng&) = delete;
  EncodedPng& operator=(const EncodedPng&) = delete;

  std::span<const OutputChunk> pieces() const { return pieces_; }
  /// The file's size in bytes.
  uint64_t size() const { return size_; }

 private:
  friend void encode_png(const PngRaster&, const PngEncoding&, EncodedPng*);
  friend void encode_png_in_bands(const PngRows&, int, unsigned, EncodedPng*);
  std::vector<OutputChunk> pieces_;
  // The compressed bands of encode_png_in_bands.
  std::vector<std::vector<uint8_t>> bands_;
  uint64_t size_ = 0;
};

/// Encodes `raster` as a non-interlaced 8-bit PNG file (RGBA, RGB, or palette with PLTE) into
/// `encoded`. The raster must be one PNG can hold (1 to 2^31-1 pixels each way, 1, 3 or 4
/// bytes per pixel, 1 to 256 palette entries covering every index used). Memory exhaustion
/// throws std::bad_alloc. Safe to call from several threads at once.
void encode_png(const PngRaster& raster, const PngEncoding& encoding, EncodedPng* encoded);

/// A picture to encode given by its rows: `fill(y, row)` writes row `y` (counted from the
/// top), width x bytes_per_pixel bytes in a raster's byte order, into `row`. It is called from
/// several threads at once, for any rows in any order, and must give the same bytes each time.
struct PngRows {
  /// The picture's sides, bytes per pixel and colour table (its pixels are not read).
  PngRaster shape;
  std::function<void(uint32_t y, uint8_t* row)> fill;
};

/// The rows of `raster`, which must outlive them.
PngRows png_rows_of(const PngRaster& raster);

/// Encodes the picture of `rows` as encode_png does, with ISA-L at `level` (0 to 3) and the
/// "up" filter (none for a palette), in bands of whole rows (about 1 MiB of filtered rows each)
/// that are filtered and compressed on up to `threads` threads at once: each band is primed
/// with the 32 KiB before it and ends on a byte boundary (a sync flush), so together they make
/// one zlib stream, and the file's bytes never depend on `threads`. Memory exhaustion throws
/// std::bad_alloc.
void encode_png_in_bands(const PngRows& rows, int level, unsigned threads, EncodedPng* encoded);

/// The bytes that encode_png_in_bands holds at most for a picture of `width` x `height` pixels
/// of `bytes_per_pixel` at `level` on `threads` threads: every band's compressed data (within
/// its deflate bound) and each thread's band, its rows and its compressor.
uint64_t png_bands_bytes(uint32_t width, uint32_t height, uint32_t bytes_per_pixel, int level,
                         unsigned threads);
