#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/output_file.h"
#include "common/report.h"

/// Option bits of write_bmp.
/// The caller's first row is stored as the file's last row (reverses the row order).
inline constexpr uint32_t BMP_WRITE_FLIP_ROWS = 1;
/// For 3 or 4 bytes per pixel, bytes 0 and 2 of every pixel are exchanged (RGB becomes BGR).
inline constexpr uint32_t BMP_WRITE_SWAP_RB = 2;
/// The caller's rows are packed (`width` x `bytes_per_pixel` bytes); the file's are padded.
inline constexpr uint32_t BMP_WRITE_UNPADDED_ROWS = 4;
/// The bytes of every colour-table entry, and of every pixel of a 4-byte picture, are reversed.
inline constexpr uint32_t BMP_WRITE_REVERSE_BYTES = 8;

/// The "bitmap" writer: stores the picture as an uncompressed BMP file at `path` (an
/// ImageWriter), through a temporary file renamed into place. A file that cannot be created or
/// written, or a picture too large for a BMP file, prints one line on standard error and ends
/// the process with status -1, leaving no partial file.
void write_bmp(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
               uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
               const std::array<uint32_t, 256>* palette, uint32_t flags);

/// write_bmp's work without ending the process or touching the target: the file's bytes go
/// into a temporary file held by `prepared`, for commit_output_file to put in place. With a
/// non-empty `beneath`, the path must stay inside that folder. False, with the failure line in
/// `report`, when the picture is too large for a BMP file or the file cannot be written.
bool prepare_bmp(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
                 uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
                 const std::array<uint32_t, 256>* palette, uint32_t flags,
                 const std::string& beneath, PreparedOutput* prepared, Report* report);
