#pragma once

#include <cstdint>

#include "codecs/codec_registry.h"
#include "codecs/raster.h"
#include "common/output_file.h"
#include "common/report.h"

/// The option bit of the "png" preparer that asks for the smallest files (libdeflate's highest
/// level and the best filter on every row) rather than the fastest encoding.
inline constexpr uint32_t kPngWriteSmallest = 1;

/// The "png" preparer (an ImagePreparer): encodes the picture (rows bottom-up, each padded to a
/// multiple of 4 bytes) losslessly as a PNG file and writes it into a temporary file held by
/// `prepared`, for commit_output_file to put in place. 4 bytes per pixel become 8-bit RGBA, 3
/// bytes 8-bit RGB, 1 byte a palette PNG whose colour table is the one a BMP file would store
/// (`palette_count` entries, 256 when 0; entries up to the largest index used are added from
/// the gray ramp when the picture uses more). Every sample equals the byte the BMP file would
/// hold; the BMP colour table's reserved bytes are not kept. `target.flags` may hold
/// kPngWriteSmallest; otherwise the file is compressed as fast as possible. With a non-empty
/// `target.beneath`, the path must stay inside that folder. False, with the failure line in
/// `report`, for a picture PNG cannot hold (no pixels, 2 bytes per pixel, a buffer shorter than
/// its rows) or a file that cannot be written. Memory exhaustion throws std::bad_alloc. Safe to
/// call from several threads at once.
bool prepare_png(const Raster& raster, const OutputTarget& target, PreparedOutput* prepared,
                 Report* report);
