#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "codecs/decoded_picture.h"
#include "common/file_io.h"

/// The "png" reader (an ImageReader): decodes the PNG file at `path` with libpng into rows
/// bottom-up, blue-green-red(-alpha), 8 bits per sample. A name whose lower-cased form contains
/// ".bmp" goes to read_bmp instead, with `flags` and no colour table. libpng's own lines are
/// printed on standard error; a failure then prints "<path>: read_png failed <step>" on
/// standard output and ends the process with status -1. Memory exhaustion throws
/// std::bad_alloc.
void read_png(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* palette_count, std::array<uint32_t, 256>* palette);

/// read_png without ending the process, of the file `path` already open as `file` (which it
/// closes): the hand-over of ".bmp" names to the BMP reader, or the PNG decoding, with the
/// failure line (on standard output for the PNG reader's own) and libpng's lines in the
/// result. The "png" ImageDecoder.
DecodeResult read_png_picture(const std::string& path, UniqueFd file, uint32_t flags);

/// read_png_file of an open stream (null: the file could not be opened, step "fopen()").
DecodeResult read_png_stream(const std::string& path, UniqueFile file);

/// read_png's decoding of the PNG file at `path` (no hand-over) without ending the process:
/// the picture, or the failure line in `error`, and libpng's own lines in `diagnostics`, each
/// byte for byte as libpng's default handlers print them ("libpng warning: <text>\n",
/// "libpng error: <text>\n"). Prints nothing. Memory exhaustion, libpng's or the reader's,
/// throws std::bad_alloc after libpng's structures are released.
DecodeResult read_png_file(const std::string& path);

/// Decodes PNG file bytes held in memory (named `path` in messages) as read_png_file does.
DecodeResult decode_png(const std::string& path, std::span<const uint8_t> data);
