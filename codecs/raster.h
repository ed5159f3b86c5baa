#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "common/checked.h"

/// The largest pixel buffer a reader allocates (512 MiB: a 16384 x 8192 picture of 4 bytes per
/// pixel), together with any table of row addresses the decoding library needs. Pictures are
/// bounded by bytes only: any side the file format and this limit allow is read. Pictures past
/// it are refused as too large for this program.
inline constexpr uint64_t kMaxImageBytes = uint64_t{512} * 1024 * 1024;

/// The largest canvas compositing grows (1 GiB), and so the largest picture a run writes.
inline constexpr uint64_t kMaxCanvasBytes = uint64_t{1} << 30;

/// An option bit of every reader: the pixel buffer may take up to kMaxCanvasBytes rather than
/// kMaxImageBytes. For pictures the run itself wrote, read back (its sheets' frames); layers
/// keep the reader's own limit.
inline constexpr uint32_t kReadUpToCanvasBytes = uint32_t{1} << 24;

/// The most a reader's pixel buffer may take under `flags`.
inline constexpr uint64_t most_image_bytes(uint32_t flags) {
  return (flags & kReadUpToCanvasBytes) != 0 ? kMaxCanvasBytes : kMaxImageBytes;
}

/// Entries of a colour table: as many as a byte can index.
inline constexpr uint32_t kColourTableEntries = 256;

/// A colour table: each entry blue, green, red, 0 in bytes 0 to 3, as in a BMP file.
using ColourTable = std::array<uint32_t, kColourTableEntries>;

/// One raster picture in the in-memory form of an uncompressed BMP pixel array: rows bottom-up,
/// `stride` bytes apart (`width` x `bytes_per_pixel` rounded up to a multiple of 4), blue,
/// green, red and alpha for 4 bytes per pixel; `stride` x `height` == `size` bytes in `pixels`.
/// What the readers deliver, the compositing works on and the writers store.
struct Raster {
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t stride = 0;
  /// The colour table of a palette picture; entries past `palette_count` are 0.
  ColourTable palette{};
  /// Valid `palette` entries; 0 when the picture brings no colour table.
  uint32_t palette_count = 0;
};

/// Bytes per row of a picture: `width` x `bytes_per_pixel` rounded up to a multiple of 4. The
/// callers keep both small enough (32-bit values) that this cannot overflow.
inline uint64_t row_stride(uint64_t width, uint64_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 3) & ~uint64_t{3};
}

/// The row stride (row_stride) and buffer size (`stride` x `height`) of a picture; false, with
/// both left as they were, when the buffer would exceed `most` bytes.
[[nodiscard]] inline bool plan_raster(uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                                      uint32_t* stride, uint32_t* size,
                                      uint64_t most = kMaxImageBytes) {
  uint64_t row = 0;
  uint64_t padded = 0;
  uint64_t total = 0;
  if (!checked_mul<uint64_t>(width, bytes_per_pixel, &row))
    return false;
  if (!checked_align4(row, &padded) || padded > most)
    return false;
  if (!checked_mul<uint64_t>(padded, height, &total))
    return false;
  if (total > most)
    return false;
  *stride = static_cast<uint32_t>(padded);
  *size = static_cast<uint32_t>(total);
  return true;
}

/// A zeroed pixel buffer of `size` bytes. Memory exhaustion throws std::bad_alloc, as a plain
/// new[] does; the check is spelled out so that it holds under allocators that would otherwise
/// end the process themselves (the address sanitizer's, which returns null only to nothrow
/// requests).
[[nodiscard]] inline std::unique_ptr<uint8_t[]> allocate_pixels(size_t size) {
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size]());
  if (pixels == nullptr)
    throw std::bad_alloc();
  return pixels;
}

/// A picture of `width` x `height` pixels of `bytes_per_pixel` bytes, every byte 0 (padding
/// included), with no colour table. The caller keeps row_stride x `height` within 32 bits.
/// Memory exhaustion throws std::bad_alloc.
Raster blank_raster(uint32_t width, uint32_t height, uint32_t bytes_per_pixel);

/// A copy of `raster`: every field, and its own copy of the `size` pixel bytes (none when it
/// has none).
Raster copy_raster(const Raster& raster);

/// Entries of the colour table that a BMP file of a 1-byte picture stores: `palette_count`, at
/// most kColourTableEntries, and all of them when it is 0.
uint32_t stored_colour_entries(uint32_t palette_count);

/// The colour table that a BMP file of a 1-byte picture stores: the first
/// stored_colour_entries(`palette_count`) entries of `palette`, and past them the grey ramp
/// (entry i is blue, green and red i, then 0).
ColourTable stored_colour_table(uint32_t palette_count, const ColourTable& palette);

/// The grey ramp alone: stored_colour_table of a picture that brings no colour entries.
ColourTable grey_colour_table();
