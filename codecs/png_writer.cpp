#include "codecs/png_writer.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "codecs/codec_registry.h"
#include "codecs/png_memory.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/text.h"

namespace {

// zlib's fastest level and no row filter, chosen by measuring composites of 1000 x 1500 pixels
// and more, of flat areas and gradients: about 1/70 of the BMP bytes at about 480 MB/s on one
// core. The "up" filter gives files 12% smaller at 390 MB/s, Paeth 250 MB/s, the adaptive
// choice among all filters 100 MB/s for 1% less than "up", and level 6 halves the files at a
// quarter of the speed. The bytes written shrink so much that a run without filters takes
// little more time than one writing BMP files; each slower setting costs more than it saves.
constexpr int kCompressionLevel = 1;
constexpr int kRowFilters = PNG_FILTER_NONE;
// The compressed bytes libpng collects before it hands over one IDAT chunk.
constexpr size_t kCompressionBufferBytes = 64 * 1024;
constexpr size_t kInitialOutputBytes = 64 * 1024;
// The largest width and height a PNG header holds.
constexpr uint32_t kMaxPngDimension = PNG_UINT_31_MAX;
constexpr size_t kErrorTextBytes = 256;

// Everything the encoding shares with libpng's callbacks. libpng's errors return by longjmp to
// encode(), past libpng's own frames only: this record holds plain values, and its owner
// releases what they point to.
struct PngEncoder {
  png_structp png;
  png_infop info;
  const uint8_t* pixels;
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel;
  size_t stride;
  png_color palette[kColourTableEntries];
  int palette_entries;
  std::vector<uint8_t>* output;
  bool out_of_memory;
  char error[kErrorTextBytes];  // libpng's error text
};
static_assert(std::is_trivially_destructible_v<PngEncoder>);

// libpng's error handler: keeps the text (without allocating) and returns to encode().
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  PngEncoder* encoder = static_cast<PngEncoder*>(png_get_error_ptr(png));
  snprintf(encoder->error, sizeof encoder->error, "%s", message != nullptr ? message : "undefined");
  png_longjmp(png, 1);
}

// libpng's warnings while writing concern the caller's settings, which are fixed here.
void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Appends the bytes libpng hands over to the output buffer. Runs inside libpng's frames, so
// memory exhaustion is noted and raised as a libpng error, never thrown through them.
void write_to_memory(png_structp png, png_bytep data, size_t length) {
  PngEncoder* encoder = static_cast<PngEncoder*>(png_get_io_ptr(png));
  try {
    encoder->output->insert(encoder->output->end(), data, data + length);
    return;
  } catch (const std::bad_alloc&) {
    encoder->out_of_memory = true;
  }
  png_error(png, "Out of memory");
}

void flush_nothing(png_structp /*png*/) {}

// Runs libpng over the whole picture, rows top-down. True on success; on failure libpng's text
// is in `error`. Allocates nothing of its own.
bool encode(PngEncoder* encoder) {
  png_structp png = encoder->png;
  png_infop info = encoder->info;
  if (setjmp(png_jmpbuf(png)))
    return false;

  png_set_write_fn(png, encoder, write_to_memory, flush_nothing);
  // libpng's own cap of a million pixels applies to writing too; the PNG limit is the one here.
  png_set_user_limits(png, kMaxPngDimension, kMaxPngDimension);
  int colour_type = encoder->bytes_per_pixel == 4   ? PNG_COLOR_TYPE_RGBA
                    : encoder->bytes_per_pixel == 3 ? PNG_COLOR_TYPE_RGB
                                                    : PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, encoder->width, encoder->height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour_type == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, encoder->palette, encoder->palette_entries);
  png_set_compression_level(png, kCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kRowFilters);
  png_set_compression_buffer_size(png, kCompressionBufferBytes);
  png_write_info(png, info);
  // The rows are blue-green-red(-alpha); libpng swaps each row in its own copy.
  if (colour_type != PNG_COLOR_TYPE_PALETTE)
    png_set_bgr(png);
  for (uint32_t row = 0; row < encoder->height; ++row) {
    png_write_row(png, encoder->pixels + size_t{encoder->height - 1 - row} * encoder->stride);
  }
  png_write_end(png, nullptr);
  return true;
}

// The colour table a BMP file of the picture would store, as PNG entries, extended from the
// gray ramp to the largest index the pixels use.
void fill_palette(PngEncoder* encoder, uint32_t palette_count,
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
    encoder->palette[i].blue = table[i * 4];
    encoder->palette[i].green = table[i * 4 + 1];
    encoder->palette[i].red = table[i * 4 + 2];
  }
  encoder->palette_entries = static_cast<int>(entries);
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

// Owns libpng's structures; releasing them is the first thing done on every way out.
class PngStructs {
 public:
  explicit PngStructs(PngEncoder* encoder) : encoder_(encoder) {}
  ~PngStructs() {
    if (encoder_->png != nullptr)
      png_destroy_write_struct(&encoder_->png, &encoder_->info);
  }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;

 private:
  PngEncoder* encoder_;
};

// The PNG file's bytes for the picture, or false with libpng's text in `error`.
bool encode_png(PngEncoder* encoder, std::vector<uint8_t>* output) {
  output->reserve(kInitialOutputBytes);
  encoder->output = output;
  {
    PngStructs structs(encoder);
    encoder->png =
        png_create_write_struct_2(PNG_LIBPNG_VER_STRING, encoder, on_png_error, on_png_warning,
                                  encoder, allocate_noting_failure<PngEncoder>, free_for_png);
    if (encoder->png != nullptr)
      encoder->info = png_create_info_struct(encoder->png);
    if (encoder->png == nullptr || encoder->info == nullptr)
      throw std::bad_alloc();
    if (encode(encoder))
      return true;
  }
  if (encoder->out_of_memory)
    throw std::bad_alloc();
  return false;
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

  PngEncoder encoder{};
  encoder.pixels = pixels;
  encoder.width = width;
  encoder.height = height;
  encoder.bytes_per_pixel = bytes_per_pixel;
  encoder.stride = static_cast<size_t>(stride);
  if (bytes_per_pixel == 1)
    fill_palette(&encoder, raster.palette_count, &raster.palette);
  std::vector<uint8_t> bytes;
  if (!encode_png(&encoder, &bytes)) {
    report->fail(Stream::err,
                 format_string("%s: PNG encoding failed (%s)\n", path.c_str(), encoder.error));
    return false;
  }

  const OutputChunk chunks[] = {{bytes.data(), bytes.size()}};
  OutputResult result = prepare_output_file(path, chunks, kNewFileMode, target.beneath, prepared);
  if (result.ok())
    return true;
  report->fail(Stream::err, output_failure_line(path, result, target.beneath));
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
