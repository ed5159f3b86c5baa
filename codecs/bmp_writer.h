#pragma once

#include <cstdint>
#include <string>

#include "codecs/codec_registry.h"
#include "codecs/raster.h"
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

/// The "bitmap" ImagePreparer: the uncompressed BMP file of `raster` (rows bottom-up, padded to
/// a multiple of 4 bytes unless `target.flags` says otherwise; `size` pixel bytes stored as
/// they are when no option converts them) goes into a temporary file held by `prepared`, for
/// commit_output_file to put in place, without ending the process or touching the target. With
/// a non-empty `target.beneath`, the path must stay inside that folder. A 1-byte picture stores
/// the colour table stored_colour_table gives. False, with the failure line in `report`, when
/// the picture is too large for a BMP file or the file cannot be written.
bool prepare_bmp(const Raster& raster, const OutputTarget& target, PreparedOutput* prepared,
                 Report* report);

// The writer that Image::save finds among the registry's writers, over prepare_bmp, which the
// program calls instead.

/// The "bitmap" writer (an ImageWriter): prepare_bmp of the caller's pixels at `path`, put in
/// place through a temporary file. A file that cannot be created or written, or a picture too
/// large for a BMP file, prints one line on standard error and ends the process with status -1,
/// leaving no partial file. A null `palette` stores the grey ramp.
void write_bmp(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
               uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
               const ColourTable* palette, uint32_t flags);
