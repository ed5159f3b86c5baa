#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "codecs/decoded_picture.h"
#include "common/file_io.h"

/// Option bits of read_bmp.
inline constexpr uint32_t BMP_READ_REJECT_8BIT = 1;   ///< An 8-bit file is refused.
inline constexpr uint32_t BMP_READ_REJECT_16BIT = 2;  ///< A 16-bit file is refused.
inline constexpr uint32_t BMP_READ_REJECT_24BIT = 4;  ///< A 24-bit file is refused.
inline constexpr uint32_t BMP_READ_REJECT_32BIT = 8;  ///< A 32-bit file is refused.
/// An 8-bit file comes back as 3 bytes per pixel looked up in its colour table, rows packed.
inline constexpr uint32_t BMP_READ_EXPAND_PALETTE = 16;

/// The "bitmap" reader: reads the uncompressed BMP file at `path` (an ImageReader). A file that
/// cannot be opened or read, a refused or unsupported depth, or a picture too large for this
/// program prints one line on standard error and ends the process with status -1.
void read_bmp(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
              uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
              uint32_t flags, uint32_t* palette_count, std::array<uint32_t, 256>* palette);

/// read_bmp's work without ending the process: the picture, or the failure line in `error`.
/// Memory exhaustion throws std::bad_alloc.
DecodeResult read_bmp_file(const std::string& path, uint32_t flags);

/// read_bmp_file of the file `path` already open as `file` (read from its start), which it
/// closes: the "bitmap" ImageDecoder.
DecodeResult read_bmp_open_file(const std::string& path, UniqueFd file, uint32_t flags);

/// Decodes BMP file bytes held in memory (named `path` in messages); never ends the process.
DecodeResult decode_bmp(const std::string& path, std::span<const uint8_t> data, uint32_t flags);
