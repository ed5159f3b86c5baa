#include "codecs/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "codecs/bmp_reader.h"
#include "codecs/codec_registry.h"
#include "common/file_io.h"
#include "common/text.h"

namespace {

constexpr size_t kSignatureBytes = 8;

// PNG bytes held in memory, read through png_set_read_fn.
struct MemoryInput {
  const uint8_t* data;
  size_t size;
  size_t position;
};

void read_from_memory(png_structp png, png_bytep out, size_t length) {
  MemoryInput* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
  // The same error libpng's own stream input raises at the end of a file.
  if (length > input->size - input->position)
    png_error(png, "Read Error");
  memcpy(out, input->data + input->position, length);
  input->position += length;
}

// Everything the decoding steps share. libpng's errors return by longjmp, which skips
// destructors, so this record holds only plain values and raw pointers; the caller releases
// what they point to, whichever way the steps end.
struct PngDecoder {
  png_structp png;
  png_infop info;
  FILE* file;           // input from an open stream, or
  MemoryInput* memory;  // input from memory
  uint8_t* pixels;      // new[], zeroed
  png_bytep* rows;      // new[]
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel;
  uint32_t stride;
  uint32_t size;
  bool too_large;
};
static_assert(std::is_trivially_destructible_v<PngDecoder>);

// Runs libpng from the input set-up to the end of the file. Returns null on success, or the
// name of the step that failed. Only plain values live in this frame (setjmp).
const char* run_decoder(PngDecoder* decoder) {
  png_structp png = decoder->png;
  png_infop info = decoder->info;
  if (setjmp(png_jmpbuf(png)))
    return "setjmp(png_jmpbuf())";

  if (decoder->file != nullptr) {
    png_init_io(png, decoder->file);
  } else {
    png_set_read_fn(png, decoder->memory, read_from_memory);
  }
  png_set_sig_bytes(png, kSignatureBytes);
  png_read_info(png, info);

  decoder->width = png_get_image_width(png, info);
  decoder->height = png_get_image_height(png, info);
  decoder->bytes_per_pixel = png_get_channels(png, info);
  if (!plan_raster(decoder->width, decoder->height, decoder->bytes_per_pixel, &decoder->stride,
                   &decoder->size)) {
    decoder->too_large = true;
    png_error(png, "picture too large for this program");
  }
  // Zeroed: the row padding, which libpng does not write, is 0.
  decoder->pixels = new (std::nothrow) uint8_t[decoder->size]();
  if (decoder->pixels == nullptr)
    png_error(png, "out of memory");

  // One byte per sample: 16-bit samples are cut to 8 bits, 1, 2 and 4-bit samples unpacked.
  int bit_depth = png_get_bit_depth(png, info);
  if (bit_depth == 16)
    png_set_strip_16(png);
  if (bit_depth < 8)
    png_set_packing(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows libpng will write must fit the rows allocated.
  if (png_get_rowbytes(png, info) > size_t{decoder->width} * decoder->bytes_per_pixel) {
    png_error(png, "decoded row longer than the picture row");
  }

  // The file's top row goes last in the buffer.
  decoder->rows = new (std::nothrow) png_bytep[decoder->height];
  if (decoder->rows == nullptr)
    png_error(png, "out of memory");
  for (uint32_t i = 0; i < decoder->height; ++i) {
    decoder->rows[i] = decoder->pixels + size_t{decoder->stride} * (decoder->height - 1 - i);
  }
  // Only the byte order within a pixel changes, not the row length.
  png_set_bgr(png);

  if (setjmp(png_jmpbuf(png)))
    return "png_read_image()";
  png_read_image(png, decoder->rows);
  png_read_end(png, nullptr);
  return nullptr;
}

DecodeResult failure(const std::string& path, const char* step, bool too_large = false) {
  DecodeResult result;
  result.error = path + ": read_png failed " + step;
  result.too_large = too_large;
  return result;
}

// The steps from the signature check on, with the input already open.
DecodeResult decode(const std::string& path, const uint8_t (&signature)[kSignatureBytes],
                    FILE* file, MemoryInput* memory) {
  if (png_sig_cmp(signature, 0, kSignatureBytes) != 0)
    return failure(path, "png_sig_cmp()");

  PngDecoder decoder{};
  decoder.file = file;
  decoder.memory = memory;
  decoder.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (decoder.png == nullptr)
    return failure(path, "png_create_struct()");
  decoder.info = png_create_info_struct(decoder.png);
  if (decoder.info == nullptr) {
    png_destroy_read_struct(&decoder.png, nullptr, nullptr);
    return failure(path, "png_create_info_struct()");
  }

  const char* failed_step = run_decoder(&decoder);
  png_destroy_read_struct(&decoder.png, &decoder.info, nullptr);
  delete[] decoder.rows;
  std::unique_ptr<uint8_t[]> pixels(decoder.pixels);
  if (failed_step != nullptr)
    return failure(path, failed_step, decoder.too_large);

  DecodeResult result;
  DecodedPicture& picture = result.picture;
  picture.pixels = std::move(pixels);
  picture.size = decoder.size;
  picture.width = decoder.width;
  picture.height = decoder.height;
  picture.bytes_per_pixel = decoder.bytes_per_pixel;
  picture.stride = decoder.stride;
  return result;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

DecodeResult read_png_file(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(fopen_path(path, "rb"));
  if (file == nullptr)
    return failure(path, "fopen()");
  uint8_t signature[kSignatureBytes] = {};
  // A file shorter than the signature fails the signature check.
  if (fread(signature, 1, kSignatureBytes, file.get()) != kSignatureBytes) {
    return failure(path, "png_sig_cmp()");
  }
  return decode(path, signature, file.get(), nullptr);
}

DecodeResult decode_png(const std::string& path, std::span<const uint8_t> data) {
  if (data.size() < kSignatureBytes)
    return failure(path, "png_sig_cmp()");
  uint8_t signature[kSignatureBytes];
  memcpy(signature, data.data(), kSignatureBytes);
  MemoryInput memory{data.data(), data.size(), kSignatureBytes};
  return decode(path, signature, nullptr, &memory);
}

DecodeResult read_png_picture(const std::string& path, uint32_t flags) {
  // The name decides, wherever ".bmp" stands in it; such a file brings no colour table.
  if (to_lower_dbcs(path).find(".bmp") != std::string::npos) {
    DecodeResult result = read_bmp_file(path, flags);
    result.picture.palette_count = 0;
    result.picture.palette = {};
    return result;
  }
  DecodeResult result = read_png_file(path);
  result.error_on_stdout = !result.error.empty();
  return result;
}

void read_png(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* /*palette_count*/, std::array<uint32_t, 256>* /*palette*/) {
  // The name decides, wherever ".bmp" stands in it; such a file brings no colour table.
  if (to_lower_dbcs(path).find(".bmp") != std::string::npos) {
    read_bmp(path, pixels, size, width, height, bytes_per_pixel, stride, flags, nullptr, nullptr);
    return;
  }
  DecodeResult result = read_png_file(path);
  if (!result.error.empty()) {
    printf("%s\n", result.error.c_str());
    exit(-1);
  }
  DecodedPicture& picture = result.picture;
  *pixels = std::move(picture.pixels);
  *size = picture.size;
  *width = picture.width;
  *height = picture.height;
  *bytes_per_pixel = picture.bytes_per_pixel;
  *stride = picture.stride;
}

// Referenced by the linker (see codecs/CMakeLists.txt) so that this unit, and with it the
// registration below, is part of every program that links the PNG codec library.
extern "C" {
extern const int laminor_png_reader_anchor;
const int laminor_png_reader_anchor = 0;
}

[[maybe_unused]] static const bool g_png_reader_registered =
    (ImageCodecRegistry::instance().register_reader("png", read_png),
     ImageCodecRegistry::instance().register_decoder("png", read_png_picture), true);
