#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/output_file.h"
#include "common/report.h"

/// The "png" preparer (an ImagePreparer): encodes the picture (rows bottom-up, each padded to a
/// multiple of 4 bytes) losslessly as a PNG file and writes it into a temporary file held by
/// `prepared`, for commit_output_file to put in place. 4 bytes per pixel become 8-bit RGBA, 3
/// bytes 8-bit RGB, 1 byte a palette PNG whose colour table is the one a BMP file would store
/// (`palette_count` entries, 256 when 0, the gray ramp where `palette` is null; entries up to
/// the largest index used are added from the gray ramp when the picture uses more). Every
/// sample equals the byte the BMP file would hold; the BMP colour table's reserved bytes are
/// not kept. `flags` are ignored. With a non-empty `beneath`, the path must stay inside that
/// folder. False, with the failure line in `report`, for a picture PNG cannot hold (no pixels,
/// 2 bytes per pixel, a buffer shorter than its rows) or a file that cannot be written.
/// The file is compressed as png_compression() says. Memory exhaustion throws std::bad_alloc.
/// Safe to call from several threads at once.
bool prepare_png(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
                 uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
                 const std::array<uint32_t, 256>* palette, uint32_t flags,
                 const std::string& beneath, PreparedOutput* prepared, Report* report);
