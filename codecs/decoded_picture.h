#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/raster.h"

/// A picture as a reader delivers it: the raster, and what the file holds.
struct DecodedPicture : Raster {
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
  /// The most the decoding library held at once while reading the file, beside the picture
  /// itself (for PNG: libpng's blocks and the row table); 0 for readers that hold nothing more.
  uint64_t library_peak_bytes = 0;
};
