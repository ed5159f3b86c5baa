#include "codecs/png_reader.h"

#include <fcntl.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "codecs/bmp_reader.h"
#include "codecs/byte_source.h"
#include "codecs/codec_registry.h"
#include "codecs/png_memory.h"
#include "common/file_io.h"
#include "common/text.h"

namespace {

constexpr size_t kSignatureBytes = 8;
// What libpng keeps of ancillary chunks: at most this many chunks of text and unknown kinds,
// each chunk's data (decompressed) at most this many bytes. Its own defaults, stated here.
constexpr png_uint_32 kChunkCacheMax = 1000;
constexpr png_alloc_size_t kChunkMallocMax = 8000000;

// libpng asks for a few bytes at a time (a chunk's length and type, its CRC) between the
// larger pieces of chunk data: reads shorter than this are served from a buffer filled this
// many bytes at a time, so that a file costs about one read per chunk, as through a stream.
constexpr size_t kReadAheadBytes = 64 * 1024;

// Where libpng's reads continue in the picture's bytes, through png_set_read_fn, and the bytes
// read ahead of them.
struct SourceInput {
  const ByteSource* source;
  uint64_t position;  // of the next byte libpng reads
  uint8_t* ahead;     // kReadAheadBytes bytes
  uint64_t ahead_position;
  size_t ahead_bytes;
};

// Copies `length` bytes at the input's position into `out`; false at the end of the data or
// on a failed read.
bool read_input(SourceInput* input, uint8_t* out, size_t length) {
  while (length > 0) {
    const uint64_t skip = input->position - input->ahead_position;
    if (input->position >= input->ahead_position && skip < input->ahead_bytes) {
      const size_t count = std::min<size_t>(length, input->ahead_bytes - skip);
      memcpy(out, input->ahead + skip, count);
      input->position += count;
      out += count;
      length -= count;
      continue;
    }
    if (length >= kReadAheadBytes) {
      ssize_t got = input->source->read_at(input->position, out, length);
      if (got < 0 || static_cast<size_t>(got) != length)
        return false;
      input->position += length;
      return true;
    }
    ssize_t got = input->source->read_at(input->position, input->ahead, kReadAheadBytes);
    if (got <= 0)
      return false;
    input->ahead_position = input->position;
    input->ahead_bytes = static_cast<size_t>(got);
  }
  return true;
}

void read_from_source(png_structp png, png_bytep out, size_t length) {
  // The same error libpng's own stream input raises at the end of a file or on a failed read.
  if (!read_input(static_cast<SourceInput*>(png_get_io_ptr(png)), out, length))
    png_error(png, "Read Error");
}

// What libpng's callbacks report back to the reader, through the error and memory pointers.
struct PngContext {
  // libpng's lines, as its default handlers would print them.
  std::vector<std::string>* diagnostics;
  // An allocation failed while one of libpng's lines was recorded (libpng's own allocations
  // note theirs in the load's PngLoadMemory).
  bool out_of_memory;
};

// Appends "<prefix><message>\n" to the diagnostics. Memory exhaustion is noted, not thrown:
// this runs inside libpng's frames.
bool record_line(PngContext* context, const char* prefix, const char* message) noexcept {
  try {
    std::string line = prefix;
    line += message;
    line += '\n';
    context->diagnostics->push_back(std::move(line));
    return true;
  } catch (const std::bad_alloc&) {
    context->out_of_memory = true;
    return false;
  }
}

// libpng's error handler: the line its default handler prints, then the return to the reader's
// error return point. Nothing with a destructor lives in this frame, which longjmp leaves.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  record_line(static_cast<PngContext*>(png_get_error_ptr(png)),
              "libpng error: ", message != nullptr ? message : "undefined");
  png_longjmp(png, 1);
}

// libpng's warning handler: the line its default handler prints. A line that cannot be recorded
// for want of memory ends the decoding as an error would.
void on_png_warning(png_structp png, png_const_charp message) {
  if (!record_line(static_cast<PngContext*>(png_get_error_ptr(png)), "libpng warning: ", message))
    png_longjmp(png, 1);
}

// Everything the decoding steps share. libpng's errors return by longjmp to the step that set
// the return point, past libpng's own frames only; this record holds plain values, and its
// owner releases what they point to.
struct PngDecoder {
  png_structp png;
  png_infop info;
  SourceInput* input;
  PngLoadMemory* memory;  // what libpng's blocks and the row table take
  png_bytep* rows;        // the caller's row table
  Raster* raster;         // the picture's sides, stride and size as they are read and planned
  uint64_t most;          // the most the pixel buffer and its row table may take
  int colour_type;
  bool too_large;
};
static_assert(std::is_trivially_destructible_v<PngDecoder>);

// The pixel buffer and the row table libpng is given, within `most` bytes together.
bool plan_png_raster(Raster* raster, uint64_t most) {
  if (!plan_raster(raster->width, raster->height, raster->bytes_per_pixel, &raster->stride,
                   &raster->size, most)) {
    return false;
  }
  const uint64_t table = uint64_t{raster->height} * sizeof(png_bytep);
  return raster->size + table <= most;
}

// Runs libpng from the input set-up to the transformations, after the header is read. Returns
// null on success, or the name of the step that failed. Allocates nothing of its own.
const char* read_header(PngDecoder* decoder) {
  png_structp png = decoder->png;
  png_infop info = decoder->info;
  if (setjmp(png_jmpbuf(png)))
    return "setjmp(png_jmpbuf())";

  png_set_read_fn(png, decoder->input, read_from_source);
  png_set_sig_bytes(png, kSignatureBytes);
  png_read_info(png, info);

  Raster* raster = decoder->raster;
  raster->width = png_get_image_width(png, info);
  raster->height = png_get_image_height(png, info);
  raster->bytes_per_pixel = png_get_channels(png, info);
  decoder->colour_type = png_get_color_type(png, info);
  if (!plan_png_raster(raster, decoder->most)) {
    decoder->too_large = true;
    png_error(png, "picture too large for this program");
  }

  // One byte per sample: 16-bit samples are cut to 8 bits, 1, 2 and 4-bit samples unpacked.
  int bit_depth = png_get_bit_depth(png, info);
  if (bit_depth == 16)
    png_set_strip_16(png);
  if (bit_depth < 8)
    png_set_packing(png);
  png_set_interlace_handling(png);
  // libpng allocates its row buffers here: a row of a wide picture may pass the chunk limit.
  decoder->memory->rows = true;
  png_read_update_info(png, info);
  decoder->memory->rows = false;
  // The rows libpng will write must fit the rows allocated.
  if (png_get_rowbytes(png, info) > size_t{raster->width} * raster->bytes_per_pixel) {
    png_error(png, "decoded row longer than the picture row");
  }
  // The row table the reader allocates next counts into the load with libpng's blocks.
  if (!count_into_load(decoder->memory, uint64_t{raster->height} * sizeof(png_bytep))) {
    decoder->too_large = true;
    png_error(png, "picture too large for this program");
  }
  // Only the byte order within a pixel changes, not the row length.
  png_set_bgr(png);
  return nullptr;
}

// Decodes all rows of all passes through the row table, then the chunks after the image data
// (read and checked, not kept). Returns null on success, or the name of the failed step.
const char* read_rows(PngDecoder* decoder) {
  png_structp png = decoder->png;
  if (setjmp(png_jmpbuf(png))) {
    decoder->memory->rows = false;
    return "png_read_image()";
  }
  decoder->memory->rows = true;
  png_read_image(png, decoder->rows);
  // The chunks after the image data are held to the chunk limit again.
  decoder->memory->rows = false;
  png_read_end(png, nullptr);
  return nullptr;
}

const char* kind_of(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_PALETTE:
      return "palette PNG";
    case PNG_COLOR_TYPE_GRAY:
      return "grey PNG";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grey and alpha PNG";
    case PNG_COLOR_TYPE_RGB:
      return "RGB PNG";
    default:
      return "RGBA PNG";
  }
}

// Owns libpng's structures; releasing them is the first thing done on every way out.
class PngStructs {
 public:
  explicit PngStructs(PngDecoder* decoder) : decoder_(decoder) {}
  ~PngStructs() { release(); }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;
  void release() {
    if (decoder_->png != nullptr) {
      png_destroy_read_struct(&decoder_->png, decoder_->info != nullptr ? &decoder_->info : nullptr,
                              nullptr);
    }
  }

 private:
  PngDecoder* decoder_;
};

// The picture's zeroed pixel buffer (the row padding, which libpng does not write, stays 0) and
// the table of its rows for libpng: the file's top row goes last in the buffer. Memory
// exhaustion throws std::bad_alloc.
std::unique_ptr<png_bytep[]> allocate_rows(DecodedPicture* picture) {
  picture->pixels = allocate_pixels(picture->size);
  std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[picture->height]);
  if (rows == nullptr)
    throw std::bad_alloc();
  for (uint32_t i = 0; i < picture->height; ++i)
    rows[i] = picture->pixels.get() + size_t{picture->stride} * (picture->height - 1 - i);
  return rows;
}

// The reader's failure line, which belongs on standard output.
DecodeResult failure(const std::string& path, const char* step, DecodeResult result = {}) {
  result.error = path + ": read_png failed " + step;
  result.error_on_stdout = true;
  return result;
}

// The name decides, wherever ".bmp" stands in it: such a file goes to the BMP reader.
bool names_bmp_file(const std::string& path) {
  return to_lower_dbcs(path).find(".bmp") != std::string::npos;
}

}  // namespace

DecodeResult decode_png(const std::string& path, const ByteSource& source, uint32_t flags) {
  uint8_t signature[kSignatureBytes] = {};
  // A file shorter than the signature, or one that cannot be read, fails the signature check.
  if (source.read_at(0, signature, kSignatureBytes) != static_cast<ssize_t>(kSignatureBytes) ||
      png_sig_cmp(signature, 0, kSignatureBytes) != 0) {
    return failure(path, "png_sig_cmp()");
  }

  DecodeResult result;
  DecodedPicture& picture = result.picture;
  PngContext context{&result.diagnostics, false};
  std::unique_ptr<uint8_t[]> ahead = allocate_pixels(kReadAheadBytes);
  SourceInput input{&source, kSignatureBytes, ahead.get(), 0, 0};
  PngLoadMemory memory;
  PngDecoder decoder{};
  decoder.input = &input;
  decoder.memory = &memory;
  decoder.raster = &picture;
  decoder.most = most_image_bytes(flags);
  PngStructs structs(&decoder);
  decoder.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &context, on_png_error,
                                         on_png_warning, &memory, allocate_for_load, free_for_load);
  if (decoder.png != nullptr)
    decoder.info = png_create_info_struct(decoder.png);
  const char* failed_step = decoder.png == nullptr    ? "png_create_struct()"
                            : decoder.info == nullptr ? "png_create_info_struct()"
                                                      : nullptr;
  if (failed_step == nullptr) {
    // Sides as large as the format allows: pictures are bounded by bytes, before anything is
    // allocated for them. libpng's limits on what it buffers of ancillary chunks stay.
    png_set_user_limits(decoder.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_cache_max(decoder.png, kChunkCacheMax);
    png_set_chunk_malloc_max(decoder.png, kChunkMallocMax);
    failed_step = read_header(&decoder);
  }

  // The buffer and its row table come from the reader, between libpng's steps.
  std::unique_ptr<png_bytep[]> rows;
  if (failed_step == nullptr && !context.out_of_memory && !memory.out_of_memory) {
    rows = allocate_rows(&picture);
    decoder.rows = rows.get();
    failed_step = read_rows(&decoder);
  }

  structs.release();
  if (context.out_of_memory || memory.out_of_memory)
    throw std::bad_alloc();
  if (failed_step != nullptr) {
    DecodeResult failed;
    failed.diagnostics = std::move(result.diagnostics);
    failed.too_large = decoder.too_large;
    failed.library_peak_bytes = memory.high_water;
    return failure(path, failed_step, std::move(failed));
  }
  result.library_peak_bytes = memory.high_water;
  picture.file_kind = kind_of(decoder.colour_type);
  return result;
}

bool read_png_colour_table(const ByteSource& source, ColourTable* table, uint32_t* entries) {
  // A file of more chunks than this before its image data is no file this program wrote.
  constexpr int kMostChunks = 4096;
  uint64_t offset = kSignatureBytes;
  for (int chunk = 0; chunk < kMostChunks; ++chunk) {
    uint8_t header[8];
    if (source.read_at(offset, header, sizeof header) != static_cast<ssize_t>(sizeof header))
      return false;
    const uint32_t length = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                            uint32_t{header[2]} << 8 | header[3];
    if (memcmp(header + 4, "IDAT", 4) == 0 || memcmp(header + 4, "IEND", 4) == 0 ||
        length > PNG_UINT_31_MAX) {
      return false;
    }
    if (memcmp(header + 4, "PLTE", 4) != 0) {
      offset += uint64_t{12} + length;
      continue;
    }
    uint8_t colours[3 * kColourTableEntries];
    if (length == 0 || length % 3 != 0 || length > sizeof colours ||
        source.read_at(offset + 8, colours, length) != static_cast<ssize_t>(length)) {
      return false;
    }
    *table = {};
    *entries = length / 3;
    for (uint32_t i = 0; i < *entries; ++i) {
      (*table)[i] =
          uint32_t{colours[3 * i]} << 16 | uint32_t{colours[3 * i + 1]} << 8 | colours[3 * i + 2];
    }
    return true;
  }
  return false;
}

DecodeResult read_png_picture(const std::string& path, const ByteSource& source, uint32_t flags) {
  if (!names_bmp_file(path))
    return decode_png(path, source, flags);
  // Such a file brings no colour table.
  DecodeResult result = decode_bmp(path, source, flags);
  result.picture.palette_count = 0;
  result.picture.palette = {};
  return result;
}

// The reader that Image::load finds among the registry's readers, over the decoders above,
// which the program calls instead.

void read_png(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* /*palette_count*/, ColourTable* /*palette*/) {
  if (names_bmp_file(path)) {
    read_bmp(path, pixels, size, width, height, bytes_per_pixel, stride, flags, nullptr, nullptr);
    return;
  }
  UniqueFd file(open_path(path, O_RDONLY));
  hand_over_decoded(
      file.valid() ? decode_png(path, ByteSource(file.get())) : failure(path, "fopen()"), pixels,
      size, width, height, bytes_per_pixel, stride, nullptr, nullptr);
}

// A PNG file starts with the bytes 0x89 and "PNG".
static bool is_png_head(const uint8_t (&head)[kSniffedBytes]) {
  return head[0] == 0x89 && head[1] == 0x50 && head[2] == 0x4E && head[3] == 0x47;
}

// Registered at start-up: codecs/CMakeLists.txt lists this unit among those every program that
// links the PNG codec library takes whole.
[[maybe_unused]] static const bool g_png_reader_registered =
    (ImageCodecRegistry::instance().register_decoder("png", read_png_picture),
     ImageCodecRegistry::instance().register_sniffer("png", is_png_head),
     ImageCodecRegistry::instance().register_reader("png", read_png), true);
