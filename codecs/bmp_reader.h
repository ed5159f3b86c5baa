#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/byte_source.h"
#include "codecs/decoded_picture.h"

/// Option bits of read_bmp.
inline constexpr uint32_t BMP_READ_REJECT_8BIT = 1;   ///< An 8-bit file is refused.
inline constexpr uint32_t BMP_READ_REJECT_16BIT = 2;  ///< A 16-bit file is refused.
inline constexpr uint32_t BMP_READ_REJECT_24BIT = 4;  ///< A 24-bit file is refused.
inline constexpr uint32_t BMP_READ_REJECT_32BIT = 8;  ///< A 32-bit file is refused.
/// An 8-bit file comes back as 3 bytes per pixel looked up in its colour table, rows packed.
inline constexpr uint32_t BMP_READ_EXPAND_PALETTE = 16;

/// The "bitmap" ImageDecoder: decodes the uncompressed BMP file read from `source` (named
/// `path` in messages) without ending the process: the picture, or the failure line in `error`
/// for a file that cannot be read, a refused or unsupported depth, or a picture too large for
/// this program. Missing bytes of a short file read as 0. Memory exhaustion throws
/// std::bad_alloc. Safe to call from several threads at once.
DecodeResult decode_bmp(const std::string& path, const ByteSource& source, uint32_t flags);

// The reader that Image::load finds among the registry's readers, over decode_bmp, which the
// program calls instead.

/// The "bitmap" reader (an ImageReader): decode_bmp of the file at `path`. A file that cannot
/// be opened or read, a refused or unsupported depth, or a picture too large for this program
/// prints one line on standard error and ends the process with status -1. The colour table is
/// delivered only when `palette` is given.
void read_bmp(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* palette_count, ColourTable* palette);
