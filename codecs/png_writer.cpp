#include "codecs/png_writer.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codec_registry.h"
#include "codecs/png_encoder.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/text.h"

namespace {

// The largest width and height a PNG header holds.
constexpr uint32_t kMaxPngDimension = PNG_UINT_31_MAX;

// The colour table a BMP file of the picture would store, as PNG entries, extended from the
// gray ramp to the largest index the pixels use.
void fill_palette(PngRaster* encoder, uint32_t palette_count, const ColourTable& palette) {
  const ColourTable table = stored_colour_table(palette_count, palette);
  uint8_t largest = 0;
  for (uint32_t row = 0; row < encoder->height; ++row) {
    const uint8_t* indices = encoder->pixels + size_t{row} * encoder->stride;
    largest = std::max(largest, *std::max_element(indices, indices + encoder->width));
  }
  const uint32_t entries = std::max(stored_colour_entries(palette_count), uint32_t{largest} + 1);
  // The BMP writer's entries are blue, green, red, reserved.
  for (uint32_t i = 0; i < entries; ++i) {
    encoder->palette[i * 3] = static_cast<uint8_t>(table[i] >> 16);
    encoder->palette[i * 3 + 1] = static_cast<uint8_t>(table[i] >> 8);
    encoder->palette[i * 3 + 2] = static_cast<uint8_t>(table[i]);
  }
  encoder->palette_entries = entries;
}

// Why the picture cannot be stored as PNG, or null when it can.
const char* unstorable(const uint8_t* pixels, uint64_t size, uint32_t width, uint32_t height,
                       uint32_t bytes_per_pixel, uint64_t stride) {
  if (bytes_per_pixel != 1 && bytes_per_pixel != 3 && bytes_per_pixel != 4)
    return "pixel size not supported for PNG output";
  if (width == 0 || height == 0)
    return "a PNG file cannot hold a picture without pixels";
  if (width > kMaxPngDimension || height > kMaxPngDimension)
    return "picture too large for a PNG file";
  if (pixels == nullptr || stride * height > size)
    return "pixel buffer shorter than its rows";
  return nullptr;
}

}  // namespace

bool prepare_png(const Raster& raster, const OutputTarget& target, PreparedOutput* prepared,
                 Report* report) {
  const std::string& path = target.path;
  const uint8_t* pixels = raster.pixels.get();
  const uint32_t width = raster.width;
  const uint32_t height = raster.height;
  const uint32_t bytes_per_pixel = raster.bytes_per_pixel;
  const uint64_t stride = row_stride(width, bytes_per_pixel);
  if (const char* fault = unstorable(pixels, raster.size, width, height, bytes_per_pixel, stride)) {
    report->fail(Stream::err, format_string("%s: %s (%u x %u, %u bytes per pixel)\n", path.c_str(),
                                            fault, width, height, bytes_per_pixel));
    return false;
  }

  PngRaster encoder;
  encoder.pixels = pixels;
  encoder.width = width;
  encoder.height = height;
  encoder.bytes_per_pixel = bytes_per_pixel;
  encoder.stride = static_cast<size_t>(stride);
  if (bytes_per_pixel == 1)
    fill_palette(&encoder, raster.palette_count, raster.palette);
  const PngCompression compression =
      (target.flags & kPngWriteSmallest) != 0 ? PngCompression::small : PngCompression::fast;
  EncodedPng bytes;
  encode_png(encoder, png_encoding_for(compression, bytes_per_pixel), &bytes);

  const std::span<const OutputChunk> chunks = bytes.pieces();
  OutputResult result = prepare_output_file(path, chunks, kNewFileMode, target.beneath, prepared);
  if (result.ok())
    return true;
  report->fail(Stream::err, output_failure_line(path, result, target.beneath));
  return false;
}

// Registered at start-up: codecs/CMakeLists.txt lists this unit among those every program that
// links the PNG codec library takes whole.
// Only the preparer: Image::save keeps finding no writer for ".png" names.
[[maybe_unused]] static const bool g_png_writer_registered =
    (ImageCodecRegistry::instance().register_preparer("png", prepare_png), true);
