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

constexpr uint32_t kColourTableEntries = 256;
// A new file gets read and write permission (less the umask).
constexpr mode_t kNewFileMode = 0666;
// The largest width and height a PNG header holds.
constexpr uint32_t kMaxPngDimension = PNG_UINT_31_MAX;

// The colour table a BMP file of the picture would store, as PNG entries, extended from the
// gray ramp to the largest index the pixels use.
void fill_palette(PngRaster* encoder, uint32_t palette_count,
                  const std::array<uint32_t, 256>* palette) {
  uint8_t table[kColourTableEntries * 4];
  for (uint32_t i = 0; i < kColourTableEntries; ++i) {
    const uint8_t entry[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                              static_cast<uint8_t>(i), 0};
    memcpy(table + i * 4, entry, 4);
  }
  uint32_t entries =
      palette_count == 0 ? kColourTableEntries : std::min(palette_count, kColourTableEntries);
  // The BMP writer's byte order: blue, green, red, reserved.
  if (palette != nullptr)
    memcpy(table, palette->data(), size_t{entries} * 4);
  uint8_t largest = 0;
  for (uint32_t row = 0; row < encoder->height; ++row) {
    const uint8_t* indices = encoder->pixels + size_t{row} * encoder->stride;
    largest = std::max(largest, *std::max_element(indices, indices + encoder->width));
  }
  entries = std::max(entries, uint32_t{largest} + 1);
  for (uint32_t i = 0; i < entries; ++i) {
    encoder->palette[i * 3] = table[i * 4 + 2];
    encoder->palette[i * 3 + 1] = table[i * 4 + 1];
    encoder->palette[i * 3 + 2] = table[i * 4];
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

bool prepare_png(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
                 uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
                 const std::array<uint32_t, 256>* palette, uint32_t /*flags*/,
                 const std::string& beneath, PreparedOutput* prepared, Report* report) {
  const uint64_t stride = (uint64_t{width} * bytes_per_pixel + 3) & ~uint64_t{3};
  if (const char* fault = unstorable(pixels, size, width, height, bytes_per_pixel, stride)) {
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
    fill_palette(&encoder, palette_count, palette);
  EncodedPng bytes;
  encode_png(encoder, png_encoding_for(png_compression(), bytes_per_pixel), &bytes);

  const std::span<const OutputChunk> chunks = bytes.pieces();
  OutputResult result = prepare_output_file(path, chunks, kNewFileMode, beneath, prepared);
  if (result.error == 0)
    return true;
  report->fail(Stream::err, output_failure_line(path, result, beneath));
  return false;
}

// Referenced by the linker (see codecs/CMakeLists.txt) so that this unit, and with it the
// registration below, is part of every program that links the PNG codec library.
extern "C" {
extern const int laminor_png_writer_anchor;
const int laminor_png_writer_anchor = 0;
}

// Only the preparer: Image::save keeps finding no writer for ".png" names.
[[maybe_unused]] static const bool g_png_writer_registered =
    (ImageCodecRegistry::instance().register_preparer("png", prepare_png), true);
