#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/byte_source.h"
#include "codecs/decoded_picture.h"

/// Decodes the PNG file read from `source` (named `path` in messages) with libpng into rows
/// bottom-up, blue-green-red(-alpha), 8 bits per sample, without ending the process: the
/// picture, or the failure line "<path>: read_png failed <step>" (for standard output) in
/// `error`, and libpng's own lines in `diagnostics`, each byte for byte as libpng's default
/// handlers print them ("libpng warning: <text>\n", "libpng error: <text>\n"). Prints nothing.
/// Memory exhaustion, libpng's or the reader's, throws std::bad_alloc after libpng's structures
/// are released. Safe to call from several threads at once. Of `flags` it takes
/// kReadUpToCanvasBytes only.
DecodeResult decode_png(const std::string& path, const ByteSource& source, uint32_t flags = 0);

/// The colour table of the palette PNG file read from `source`: the entries of its PLTE chunk
/// (blue in the low byte, then green and red) and their number, or false when no PLTE chunk of
/// at most 256 entries stands before the image data. Reads only the chunk headers up to it.
bool read_png_colour_table(const ByteSource& source, ColourTable* table, uint32_t* entries);

/// The "png" ImageDecoder: a file whose lower-cased name contains ".bmp" goes to decode_bmp,
/// with `flags` and no colour table; any other to decode_png with `flags`.
DecodeResult read_png_picture(const std::string& path, const ByteSource& source, uint32_t flags);

// The reader that Image::load finds among the registry's readers, over the decoders above,
// which the program calls instead.

/// The "png" reader (an ImageReader): a ".bmp" name goes to read_bmp, with `flags` and no
/// colour table; any other file at `path` is decoded by decode_png, whose libpng lines are
/// printed on standard error and whose failure line ("fopen()" the step when the file cannot
/// be opened) on standard output, ending the process with status -1. Delivers no colour
/// table. Memory exhaustion throws std::bad_alloc.
void read_png(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* palette_count, ColourTable* palette);
