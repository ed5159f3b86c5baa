#include "codecs/bmp_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "codecs/codec_registry.h"
#include "codecs/raster.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/text.h"

namespace {

constexpr uint32_t kHeaderBytes = 54;  // 14-byte file header + 40-byte information header
constexpr uint32_t kInfoHeaderBytes = 40;

void put_u16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value) {
  put_u16(at, value);
  put_u16(at + 2, value >> 16);
}

// Converts the caller's rows into the file's form, in a new buffer of `height` x `stride`.
std::unique_ptr<uint8_t[]> convert_rows(const uint8_t* pixels, uint32_t width, uint32_t height,
                                        uint32_t bytes_per_pixel, size_t stride, uint32_t flags) {
  size_t source_row = (flags & BMP_WRITE_UNPADDED_ROWS) ? size_t{width} * bytes_per_pixel : stride;
  // Zeroed: the padding that packed rows lack is written as 0.
  std::unique_ptr<uint8_t[]> converted = allocate_pixels(size_t{height} * stride);
  for (uint32_t i = 0; i < height; ++i) {
    uint32_t target = (flags & BMP_WRITE_FLIP_ROWS) ? height - 1 - i : i;
    uint8_t* row = converted.get() + size_t{target} * stride;
    memcpy(row, pixels + size_t{i} * source_row, source_row);
    // A four-byte reversal is a pixel's own bytes only at 4 bytes per pixel; at 2 or 3 it would
    // reach into the next pixel, so there only the colour table is reversed.
    if ((flags & BMP_WRITE_REVERSE_BYTES) && bytes_per_pixel == 4) {
      for (uint32_t x = 0; x < width; ++x)
        std::reverse(row + size_t{x} * 4, row + size_t{x} * 4 + 4);
    }
    if ((flags & BMP_WRITE_SWAP_RB) && bytes_per_pixel >= 3) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* pixel = row + size_t{x} * bytes_per_pixel;
        std::swap(pixel[0], pixel[2]);
      }
    }
  }
  return converted;
}

// The file's colour table: the one a BMP file of a 1-byte picture stores, each entry's bytes
// reversed with BMP_WRITE_REVERSE_BYTES. Sets `entries` to the number of entries stored: none
// but for 1 byte per pixel, where a count of 0 means all 256 (and a larger count stores all 256
// and no more).
ColourTable build_colour_table(const Raster& raster, uint32_t flags, uint32_t* entries) {
  ColourTable table = stored_colour_table(raster.palette_count, raster.palette);
  *entries = raster.bytes_per_pixel == 1 ? stored_colour_entries(raster.palette_count) : 0;
  if (flags & BMP_WRITE_REVERSE_BYTES) {
    for (uint32_t& entry : table) {
      uint8_t* bytes = reinterpret_cast<uint8_t*>(&entry);
      std::reverse(bytes, bytes + 4);
    }
  }
  return table;
}

}  // namespace

bool prepare_bmp(const Raster& raster, const OutputTarget& target, PreparedOutput* prepared,
                 Report* report) {
  const uint32_t width = raster.width;
  const uint32_t height = raster.height;
  const uint32_t bytes_per_pixel = raster.bytes_per_pixel;
  const uint32_t flags = target.flags;
  const std::string& path = target.path;
  uint32_t entries = 0;
  const ColourTable table = build_colour_table(raster, flags, &entries);
  uint64_t table_bytes = uint64_t{entries} * 4;

  uint64_t stride = row_stride(width, bytes_per_pixel);
  bool convert = (flags & BMP_WRITE_FLIP_ROWS) ||
                 ((flags & BMP_WRITE_SWAP_RB) && bytes_per_pixel >= 3) ||
                 (flags & BMP_WRITE_UNPADDED_ROWS) || (flags & BMP_WRITE_REVERSE_BYTES);
  uint64_t pixel_bytes = convert ? stride * height : raster.size;
  uint64_t file_size = kHeaderBytes + table_bytes + pixel_bytes;
  // bfSize and the signed biWidth and biHeight must hold their values.
  constexpr uint32_t kMaxSigned = std::numeric_limits<int32_t>::max();
  if (file_size > std::numeric_limits<uint32_t>::max() || width > kMaxSigned ||
      height > kMaxSigned) {
    report->fail(Stream::err, format_string("%s: picture too large for a BMP file (%u x %u)\n",
                                            path.c_str(), width, height));
    return false;
  }

  std::unique_ptr<uint8_t[]> converted;
  const uint8_t* pixel_data = raster.pixels.get();
  if (convert) {
    converted = convert_rows(pixel_data, width, height, bytes_per_pixel, stride, flags);
    pixel_data = converted.get();
  }

  uint8_t header[kHeaderBytes] = {};
  header[0] = 'B';  // bfType
  header[1] = 'M';
  put_u32(header + 2, static_cast<uint32_t>(file_size));                    // bfSize
  put_u32(header + 10, static_cast<uint32_t>(kHeaderBytes + table_bytes));  // bfOffBits
  put_u32(header + 14, kInfoHeaderBytes);                                   // biSize
  put_u32(header + 18, width);                                              // biWidth
  put_u32(header + 22, height);                                             // biHeight (bottom-up)
  put_u16(header + 26, 1);                                                  // biPlanes
  put_u16(header + 28, 8 * bytes_per_pixel);                                // biBitCount
  bool counted = bytes_per_pixel == 1 && raster.palette_count >= 1 && raster.palette_count <= 255;
  put_u32(header + 46, counted ? raster.palette_count : 0);  // biClrUsed
  // biCompression, biSizeImage, the resolutions and biClrImportant stay 0.

  const OutputChunk chunks[] = {
      {header, kHeaderBytes},
      {table.data(), static_cast<size_t>(table_bytes)},
      {pixel_data, static_cast<size_t>(pixel_bytes)},
  };
  OutputResult result = prepare_output_file(path, chunks, kNewFileMode, target.beneath, prepared);
  if (result.ok())
    return true;
  report->fail(Stream::err, output_failure_line(path, result, target.beneath));
  return false;
}

// The writer that Image::save finds among the registry's writers, over prepare_bmp, which the
// program calls instead.

void write_bmp(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
               uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
               const ColourTable* palette, uint32_t flags) {
  write_through_preparer(prepare_bmp, path, pixels, size, width, height, bytes_per_pixel,
                         palette_count, palette, flags);
}

// Registered at start-up: codecs/CMakeLists.txt lists this unit among those every program that
// links the codecs library takes whole.
[[maybe_unused]] static const bool g_bmp_writer_registered =
    (ImageCodecRegistry::instance().register_preparer("bitmap", prepare_bmp),
     ImageCodecRegistry::instance().register_writer("bitmap", write_bmp), true);
