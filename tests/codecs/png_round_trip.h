#pragma once

// The PNG encoder's round trip, for its test and its fuzz harness: a picture is encoded, the
// file is decoded by libpng without any transformation, and every stored sample is compared
// with the raster's byte that it stands for.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/png_encoder.h"

/// The encoded file's bytes in one piece.
inline std::vector<uint8_t> png_file_bytes(const EncodedPng& encoded) {
  std::vector<uint8_t> bytes;
  for (const OutputChunk& piece : encoded.pieces()) {
    const uint8_t* data = static_cast<const uint8_t*>(piece.data);
    bytes.insert(bytes.end(), data, data + piece.size);
  }
  return bytes;
}

/// A PNG file as libpng reads it: header fields, colour table, rows top-down as stored.
struct DecodedPng {
  std::string fault;  // libpng's error or first warning; empty when none
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = -1, interlace = -1;
  std::vector<png_color> palette;
  std::vector<std::vector<uint8_t>> rows;
};

namespace png_round_trip_detail {

struct Source {
  const std::vector<uint8_t>* bytes;
  size_t at;
  DecodedPng* decoded;
};

inline void read_bytes(png_structp png, png_bytep out, size_t length) {
  Source* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->bytes->size() - source->at < length)
    png_error(png, "read past the end of the file");
  memcpy(out, source->bytes->data() + source->at, length);
  source->at += length;
}

[[noreturn]] inline void on_error(png_structp png, png_const_charp message) {
  static_cast<Source*>(png_get_error_ptr(png))->decoded->fault = message;
  png_longjmp(png, 1);
}

inline void on_warning(png_structp png, png_const_charp message) {
  DecodedPng* decoded = static_cast<Source*>(png_get_error_ptr(png))->decoded;
  if (decoded->fault.empty())
    decoded->fault = std::string("warning: ") + message;
}

// Everything between setjmp and the end: no object with a destructor is made here.
inline bool decode_into(png_structp png, png_infop info, Source* source) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  DecodedPng* decoded = source->decoded;
  png_set_read_fn(png, source, read_bytes);
  png_read_info(png, info);
  decoded->width = png_get_image_width(png, info);
  decoded->height = png_get_image_height(png, info);
  decoded->bit_depth = png_get_bit_depth(png, info);
  decoded->colour_type = png_get_color_type(png, info);
  decoded->interlace = png_get_interlace_type(png, info);
  png_colorp colours = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &colours, &count) != 0)
    decoded->palette.assign(colours, colours + count);
  decoded->rows.resize(decoded->height);
  for (std::vector<uint8_t>& row : decoded->rows) {
    row.resize(png_get_rowbytes(png, info));
    png_read_row(png, row.data(), nullptr);
  }
  png_read_end(png, nullptr);
  return source->at == source->bytes->size() ||
         (decoded->fault = "bytes after the end of the file", false);
}

}  // namespace png_round_trip_detail

/// Decodes `bytes` with libpng; a failure or warning is in `fault`.
inline DecodedPng decode_png_file(const std::vector<uint8_t>& bytes) {
  DecodedPng decoded;
  png_round_trip_detail::Source source{&bytes, 0, &decoded};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_round_trip_detail::on_error,
                             png_round_trip_detail::on_warning);
  png_infop info = png_create_info_struct(png);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  if (!png_round_trip_detail::decode_into(png, info, &source) && decoded.fault.empty())
    decoded.fault = "libpng failed";
  png_destroy_read_struct(&png, &info, nullptr);
  return decoded;
}

/// What differs between `raster` and libpng's reading of `bytes`, or empty when every header
/// field, colour table entry and sample is the one the raster gives (red, green, blue(, alpha)
/// from the raster's blue, green, red(, alpha); rows top-down from its rows bottom-up).
inline std::string png_mismatch(const PngRaster& raster, const std::vector<uint8_t>& bytes) {
  const DecodedPng png = decode_png_file(bytes);
  if (!png.fault.empty())
    return "libpng: " + png.fault;
  const int colour_type = raster.bytes_per_pixel == 4   ? PNG_COLOR_TYPE_RGBA
                          : raster.bytes_per_pixel == 3 ? PNG_COLOR_TYPE_RGB
                                                        : PNG_COLOR_TYPE_PALETTE;
  if (png.width != raster.width || png.height != raster.height || png.bit_depth != 8 ||
      png.colour_type != colour_type || png.interlace != PNG_INTERLACE_NONE)
    return "header differs";
  if (raster.bytes_per_pixel == 1) {
    if (png.palette.size() != raster.palette_entries)
      return "colour table size differs";
    for (uint32_t i = 0; i < raster.palette_entries; ++i) {
      const png_color& c = png.palette[i];
      if (c.red != raster.palette[3 * i] || c.green != raster.palette[3 * i + 1] ||
          c.blue != raster.palette[3 * i + 2])
        return "colour table entry " + std::to_string(i) + " differs";
    }
  } else if (!png.palette.empty()) {
    return "a true-colour file holds a colour table";
  }
  const uint32_t bpp = raster.bytes_per_pixel;
  for (uint32_t y = 0; y < raster.height; ++y) {
    const uint8_t* source = raster.pixels + size_t{raster.height - 1 - y} * raster.stride;
    const std::vector<uint8_t>& row = png.rows[y];
    for (uint32_t x = 0; x < raster.width; ++x) {
      for (uint32_t c = 0; c < bpp; ++c) {
        // PNG's channel c is the raster's byte c of the pixel, but for red and blue swapped.
        const uint32_t from = bpp == 1 ? 0 : c == 0 ? 2 : c == 2 ? 0 : c;
        if (row[size_t{x} * bpp + c] != source[size_t{x} * bpp + from])
          return "sample differs at row " + std::to_string(y) + ", column " + std::to_string(x) +
                 ", channel " + std::to_string(c);
      }
    }
  }
  return "";
}

/// Encodes `raster` with `encoding` and gives png_mismatch of the file.
inline std::string png_round_trip_fault(const PngRaster& raster, const PngEncoding& encoding) {
  EncodedPng encoded;
  encode_png(raster, encoding, &encoded);
  const std::vector<uint8_t> bytes = png_file_bytes(encoded);
  if (bytes.size() != encoded.size())
    return "the pieces do not add up to the file's size";
  return png_mismatch(raster, bytes);
}
