#include "codecs/bmp_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codecs/codec_registry.h"
#include "common/byte_reader.h"
#include "common/file_io.h"
#include "common/report.h"
#include "common/text.h"

namespace {

// The file header (14 bytes) and the information header fields the reader uses (40 bytes).
constexpr size_t kHeaderBytes = 54;
// The deepest pixel the in-memory form holds: 4 bytes (32 bits).
constexpr uint32_t kMaxBytesPerPixel = 4;

// The header fields the reader consults.
struct BmpHeader {
  uint32_t off_bits = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bit_count = 0;
  uint32_t clr_used = 0;
};

BmpHeader parse_header(const uint8_t (&bytes)[kHeaderBytes]) {
  ByteReader reader(bytes, kHeaderBytes);
  BmpHeader header;
  reader.skip(10);  // bfType, bfSize, bfReserved1, bfReserved2
  header.off_bits = reader.u32le();
  reader.skip(4);  // biSize
  header.width = reader.s32le();
  header.height = reader.s32le();
  reader.skip(2);  // biPlanes
  header.bit_count = reader.u16le();
  reader.skip(16);  // biCompression, biSizeImage, biXPelsPerMeter, biYPelsPerMeter
  header.clr_used = reader.u32le();
  return header;
}

// |value| without overflow: -2^31 gives 2^31.
uint32_t magnitude(int32_t value) {
  return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

bool depth_refused(uint16_t bit_count, uint32_t flags) {
  return (bit_count == 8 && (flags & BMP_READ_REJECT_8BIT)) ||
         (bit_count == 16 && (flags & BMP_READ_REJECT_16BIT)) ||
         (bit_count == 24 && (flags & BMP_READ_REJECT_24BIT)) ||
         (bit_count == 32 && (flags & BMP_READ_REJECT_32BIT));
}

DecodeResult failure(std::string message, bool too_large = false) {
  DecodeResult result;
  result.error = std::move(message);
  result.too_large = too_large;
  return result;
}

DecodeResult read_failure(const std::string& path) {
  return failure(format_string("Could not read %s (%s)", path.c_str(), error_text(errno)));
}

DecodeResult too_large(const std::string& path, uint32_t width, uint32_t height,
                       uint16_t bit_count) {
  return failure(format_string("%s: picture too large for this program (%u x %u, %d-bit)",
                               path.c_str(), width, height, bit_count),
                 true);
}

// Reverses the order of the `height` rows of `stride` bytes in place.
void flip_rows(uint8_t* pixels, uint32_t stride, uint32_t height) {
  for (uint32_t top = 0, bottom = height; top + 1 < bottom; ++top, --bottom) {
    std::swap_ranges(pixels + size_t{top} * stride, pixels + size_t{top + 1} * stride,
                     pixels + size_t{bottom - 1} * stride);
  }
}

// Turns the 8-bit picture into packed 3-byte rows looked up in `table`: width x 3 bytes each,
// no padding. False when those rows would pass `most` bytes.
bool expand_palette(DecodedPicture* picture, const ColourTable& table, uint64_t most) {
  uint64_t packed_stride = uint64_t{picture->width} * 3;
  uint64_t packed_size = 0;
  if (!checked_mul<uint64_t>(packed_stride, picture->height, &packed_size) || packed_size > most)
    return false;
  std::unique_ptr<uint8_t[]> expanded = allocate_pixels(packed_size);
  const uint8_t* colours = reinterpret_cast<const uint8_t*>(table.data());
  // Rows of no pixels (width 0) are not visited, however many there are.
  const uint32_t rows = picture->width != 0 ? picture->height : 0;
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* in = picture->pixels.get() + size_t{row} * picture->stride;
    uint8_t* out = expanded.get() + size_t{row} * packed_stride;
    for (uint32_t column = 0; column < picture->width; ++column)
      memcpy(out + size_t{column} * 3, colours + size_t{in[column]} * 4, 3);
  }
  picture->pixels = std::move(expanded);
  picture->bytes_per_pixel = 3;
  picture->stride = static_cast<uint32_t>(packed_stride);
  picture->size = static_cast<uint32_t>(packed_size);
  return true;
}

}  // namespace

DecodeResult decode_bmp(const std::string& path, const ByteSource& source, uint32_t flags) {
  // A file shorter than the headers leaves the missing fields 0.
  uint8_t header_bytes[kHeaderBytes] = {};
  if (source.read_at(0, header_bytes, kHeaderBytes) < 0)
    return read_failure(path);
  BmpHeader header = parse_header(header_bytes);

  if (depth_refused(header.bit_count, flags) || header.bit_count / 8 > kMaxBytesPerPixel) {
    return failure(
        format_string("%s: Unsupported color depth (%d-bit)", path.c_str(), header.bit_count));
  }

  DecodeResult result;
  DecodedPicture& picture = result.picture;
  picture.file_kind = format_string("%d-bit BMP", header.bit_count);
  picture.width = magnitude(header.width);
  picture.height = magnitude(header.height);
  picture.bytes_per_pixel = header.bit_count / 8;
  if (!plan_raster(picture.width, picture.height, picture.bytes_per_pixel, &picture.stride,
                   &picture.size, most_image_bytes(flags))) {
    return too_large(path, picture.width, picture.height, header.bit_count);
  }

  // The colour table follows the 54 header bytes, whatever biSize says. Entries that the file
  // does not hold stay 0.
  uint32_t entries = 0;
  ColourTable table{};
  if (picture.bytes_per_pixel == 1) {
    entries = stored_colour_entries(header.clr_used);
    if (source.read_at(kHeaderBytes, reinterpret_cast<uint8_t*>(table.data()), entries * 4) < 0) {
      return read_failure(path);
    }
  }

  // Zeroed, so that a short file leaves zeros where its bytes are missing.
  picture.pixels = allocate_pixels(picture.size);
  if (source.read_at(header.off_bits, picture.pixels.get(), picture.size) < 0) {
    return read_failure(path);
  }
  // Rows of no bytes (1 and 4-bit files) need no reordering, however many there are.
  if (header.height < 0 && picture.size != 0)
    flip_rows(picture.pixels.get(), picture.stride, picture.height);

  if (picture.bytes_per_pixel != 1)
    return result;
  if (!(flags & BMP_READ_EXPAND_PALETTE)) {
    picture.palette_count = entries;
    picture.palette = table;
    return result;
  }
  if (!expand_palette(&picture, table, most_image_bytes(flags)))
    return too_large(path, picture.width, picture.height, header.bit_count);
  return result;
}

// The reader that Image::load finds among the registry's readers, over decode_bmp, which the
// program calls instead.

void read_bmp(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* palette_count, ColourTable* palette) {
  UniqueFd file(open_path(path, O_RDONLY));
  if (!file.valid())
    fatal("Could not open %s (%s)\n", path.c_str(), error_text(errno));
  hand_over_decoded(decode_bmp(path, ByteSource(file.get()), flags), pixels, size, width, height,
                    bytes_per_pixel, stride, palette_count, palette);
}

// A BMP file starts with "BM".
static bool is_bmp_head(const uint8_t (&head)[kSniffedBytes]) {
  return head[0] == 0x42 && head[1] == 0x4D;
}

// Registered at start-up: codecs/CMakeLists.txt lists this unit among those every program that
// links the codecs library takes whole.
[[maybe_unused]] static const bool g_bmp_reader_registered =
    (ImageCodecRegistry::instance().register_decoder("bitmap", decode_bmp),
     ImageCodecRegistry::instance().register_sniffer("bitmap", is_bmp_head),
     ImageCodecRegistry::instance().register_reader("bitmap", read_bmp), true);
