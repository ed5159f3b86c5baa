#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/checked.h"

/// The largest pixel buffer a reader allocates (512 MiB: a 16384 x 8192 picture of 4 bytes per
/// pixel), together with any table of row addresses the decoding library needs. Pictures are
/// bounded by bytes only: any side the file format and this limit allow is read. Pictures past
/// it are refused as too large for this program.
inline constexpr uint64_t kMaxImageBytes = uint64_t{512} * 1024 * 1024;

/// A picture as a reader delivers it: rows bottom-up, `stride` bytes apart, `stride` x `height`
/// == `size` bytes in `pixels`.
struct DecodedPicture {
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t stride = 0;
  /// Colour-table entries delivered; 0 when the picture brings no colour table.
  uint32_t palette_count = 0;
  /// The colour table (blue, green, red, 0 in bytes 0 to 3 of each entry); 0 past the file's.
  std::array<uint32_t, 256> palette{};
  /// What the file holds, in words for messages about pictures that cannot be composited:
  /// "1-bit BMP", "8-bit BMP", "palette PNG", "grey PNG", "grey and alpha PNG", ...
  std::string file_kind;
};

/// What a reader core gives back: the picture, or the one-line failure message.
struct DecodeResult {
  DecodedPicture picture;
  /// Empty on success; otherwise the message line (naming the file) without its line feed.
  std::string error;
  /// The failure is the program's own size limit, not a fault of the file.
  bool too_large = false;
  /// The failure line belongs on standard output (the PNG reader's "read_png failed" line),
  /// not on standard error.
  bool error_on_stdout = false;
  /// The decoding library's own lines ("libpng warning: ...", "libpng error: ..."), each with
  /// its line feed, in the order they came: printed on standard error before the failure line,
  /// or alone when decoding succeeds.
  std::vector<std::string> diagnostics;
};

/// The row stride (`width` x `bytes_per_pixel` rounded up to a multiple of 4) and buffer size
/// (`stride` x `height`) of a picture; false when the buffer would exceed kMaxImageBytes.
/// Bytes per row of a picture: `width` x `bytes_per_pixel` rounded up to a multiple of 4. The
/// callers keep both small enough (32-bit values) that this cannot overflow.
inline uint64_t row_stride(uint64_t width, uint64_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 3) & ~uint64_t{3};
}

[[nodiscard]] inline bool plan_raster(uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                                      uint32_t* stride, uint32_t* size) {
  uint64_t row = 0;
  uint64_t padded = 0;
  uint64_t total = 0;
  if (!checked_mul<uint64_t>(width, bytes_per_pixel, &row))
    return false;
  if (!checked_align4(row, &padded) || padded > kMaxImageBytes)
    return false;
  if (!checked_mul<uint64_t>(padded, height, &total))
    return false;
  if (total > kMaxImageBytes)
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
