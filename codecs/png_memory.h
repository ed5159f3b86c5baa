#pragma once

// libpng's memory functions for the PNG reader: plain malloc and free, with a
// failed allocation noted in the caller's record, so that it becomes std::bad_alloc once
// libpng's frames are left (never thrown through them).

#include <png.h>

#include <cstdlib>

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
