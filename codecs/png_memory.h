#pragma once

// libpng's memory functions for the PNG reader: plain malloc and free, with a
// failed allocation noted in the caller's record, so that it becomes std::bad_alloc once
// libpng's frames are left (never thrown through them). The reader's functions also count the
// bytes of each load and refuse blocks past its limits, so that a file cannot make libpng
// allocate more than its own bytes justify.

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/raster.h"

/// libpng's allocator for a record of type `Context` (the memory pointer given to libpng) with
/// a `bool out_of_memory` that a failed allocation sets; libpng then raises its own error.
template <typename Context>
png_voidp allocate_noting_failure(png_structp png, png_alloc_size_t size) {
  void* block = malloc(size);
  if (block == nullptr)
    static_cast<Context*>(png_get_mem_ptr(png))->out_of_memory = true;
  return block;
}

/// libpng's release of what allocate_noting_failure gave.
inline void free_for_png(png_structp /*png*/, png_voidp block) {
  free(block);
}

/// The largest block libpng may take while it reads the chunks around the image data: the
/// data of one text, suggested-palette, calibration, scale or profile chunk lives in one such
/// block. A chunk that declares more is refused before anything is allocated for it, however
/// long it claims to be (libpng's own chunk limit only warns).
inline constexpr png_alloc_size_t kMaxChunkBlockBytes = png_alloc_size_t{8} << 20;

/// The most that libpng's blocks of one load take together, with the table of row addresses
/// the reader hands it: the picture limit.
inline constexpr uint64_t kMaxLoadBytes = kMaxImageBytes;

/// What libpng holds for one picture being read: the memory pointer of the reader's allocator
/// (allocate_for_load). Used by one thread at a time.
struct PngLoadMemory {
  /// Bytes of the blocks libpng holds now, and of the row table the reader gave it.
  uint64_t live = 0;
  /// The most `live` has been.
  uint64_t high_water = 0;
  /// libpng sets up its rows or decodes the image: blocks as long as a row of a wide picture
  /// are allowed (up to kMaxLoadBytes together). Otherwise a block above kMaxChunkBlockBytes
  /// is refused.
  bool rows = false;
  /// An allocation within the limits failed: the machine's memory ran out.
  bool out_of_memory = false;
};

/// Counts `bytes` into the load, as a block that libpng uses but the reader allocates (the row
/// table); false, counting nothing, when that would take the load past kMaxLoadBytes.
inline bool count_into_load(PngLoadMemory* memory, uint64_t bytes) {
  if (bytes > kMaxLoadBytes - memory->live)
    return false;
  memory->live += bytes;
  if (memory->live > memory->high_water)
    memory->high_water = memory->live;
  return true;
}

namespace png_memory_detail {
// Each block starts with its length, in a header that keeps the block aligned as malloc's are.
constexpr size_t kHeaderBytes = alignof(std::max_align_t);
}  // namespace png_memory_detail

/// The reader's allocator for libpng (its memory pointer a PngLoadMemory): a block past the
/// load's limits is refused (null, which libpng meets with its own warning or error), anything
/// else comes from malloc, and a failed malloc sets `out_of_memory`.
inline png_voidp allocate_for_load(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngLoadMemory*>(png_get_mem_ptr(png));
  const bool chunk_too_large = !memory->rows && size > kMaxChunkBlockBytes;
  const uint64_t bytes = uint64_t{size} + png_memory_detail::kHeaderBytes;
  if (chunk_too_large || size > kMaxLoadBytes || !count_into_load(memory, bytes))
    return nullptr;
  auto* block = static_cast<unsigned char*>(malloc(static_cast<size_t>(bytes)));
  if (block == nullptr) {
    memory->live -= bytes;
    memory->out_of_memory = true;
    return nullptr;
  }
  *reinterpret_cast<uint64_t*>(block) = bytes;
  return block + png_memory_detail::kHeaderBytes;
}

/// libpng's release of what allocate_for_load gave, which the load stops counting.
inline void free_for_load(png_structp png, png_voidp block) {
  if (block == nullptr)
    return;
  auto* memory = static_cast<PngLoadMemory*>(png_get_mem_ptr(png));
  unsigned char* start = static_cast<unsigned char*>(block) - png_memory_detail::kHeaderBytes;
  memory->live -= *reinterpret_cast<uint64_t*>(start);
  free(start);
}
