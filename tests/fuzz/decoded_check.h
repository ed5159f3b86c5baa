#pragma once

#include <cstdint>
#include <string>

#include "codecs/decoded_picture.h"

/// Traps unless a record that a reader core delivered is consistent: every library line is one
/// line ending in its line feed; a decoded picture names its file kind, has stride x height ==
/// size, and a buffer that really holds size bytes (its last byte is read, so that a shorter
/// buffer shows up under the address sanitizer).
inline void check_decoded(const DecodeResult& result) {
  for (const std::string& line : result.diagnostics) {
    if (line.empty() || line.find('\n') != line.size() - 1)
      __builtin_trap();
  }
  if (!result.error.empty())
    return;
  const DecodedPicture& picture = result.picture;
  if (picture.file_kind.empty())
    __builtin_trap();
  if (uint64_t{picture.stride} * picture.height != picture.size)
    __builtin_trap();
  if (picture.size == 0)
    return;
  if (picture.pixels == nullptr)
    __builtin_trap();
  volatile uint8_t last = picture.pixels[picture.size - 1];
  (void)last;
}
