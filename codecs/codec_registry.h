#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codecs/decoded_picture.h"
#include "common/file_io.h"
#include "common/output_file.h"
#include "common/report.h"

/// A picture reader: fills the out-arguments from the file at `path` in the in-memory raster
/// form (rows bottom-up, each padded to a multiple of 4 bytes, blue-green-red(-alpha)). The
/// pixel buffer it allocates is handed over to the caller. It reports its own failures and ends
/// the process; it never returns a failure. `palette_count` is written only when `palette` is
/// given and a colour table is delivered.
using ImageReader = void (*)(const std::string& path, std::unique_ptr<uint8_t[]>* pixels,
                             uint32_t* size, uint32_t* width, uint32_t* height,
                             uint32_t* bytes_per_pixel, uint32_t* stride, uint32_t flags,
                             uint32_t* palette_count, std::array<uint32_t, 256>* palette);

/// A picture reader that returns its failure instead of ending the process: reads `file`, the
/// picture file `path` already open for reading (which it takes over and closes), and gives
/// the picture, or the failure line and the library lines that came before it. Safe to call
/// from several threads at once.
using ImageDecoder = DecodeResult (*)(const std::string& path, UniqueFd file, uint32_t flags);

/// A picture writer: stores the raster (rows bottom-up, padded to a multiple of 4 bytes unless
/// a writer option says otherwise) at `path`. It reports its own failures and ends the process.
using ImageWriter = void (*)(const std::string& path, const uint8_t* pixels, uint32_t size,
                             uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                             uint32_t palette_count, const std::array<uint32_t, 256>* palette,
                             uint32_t flags);

/// A picture writer that returns its failure instead of ending the process: it writes the
/// file's bytes into a temporary file held by `prepared` (put in place later with
/// commit_output_file), confined to the folder `beneath` when that is not empty, and gives
/// false with the failure line in `report`. Safe to call from several threads at once.
using ImagePreparer = bool (*)(const std::string& path, const uint8_t* pixels, uint32_t size,
                               uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                               uint32_t palette_count, const std::array<uint32_t, 256>* palette,
                               uint32_t flags, const std::string& beneath, PreparedOutput* prepared,
                               Report* report);

/// The process-wide maps from file type ("bitmap", "png") to reader and writer. Codecs register
/// themselves during static initialisation; names match byte for byte.
class ImageCodecRegistry {
 public:
  /// The registry, created on the first call and never released.
  static ImageCodecRegistry& instance();

  /// Stores `reader` under `file_type`, replacing an earlier registration.
  void register_reader(const std::string& file_type, ImageReader reader);
  /// Stores `decoder` under `file_type`, replacing an earlier registration.
  void register_decoder(const std::string& file_type, ImageDecoder decoder);
  /// Stores `writer` under `file_type`, replacing an earlier registration.
  void register_writer(const std::string& file_type, ImageWriter writer);
  /// The reader stored under `file_type`, or null.
  ImageReader find_reader(const std::string& file_type) const;
  /// Stores `preparer` under `file_type`, replacing an earlier registration.
  void register_preparer(const std::string& file_type, ImagePreparer preparer);
  /// The preparer stored under `file_type`, or null.
  ImagePreparer find_preparer(const std::string& file_type) const;
  /// The decoder stored under `file_type`, or null.
  ImageDecoder find_decoder(const std::string& file_type) const;
  /// The writer stored under `file_type`, or null.
  ImageWriter find_writer(const std::string& file_type) const;

  std::map<std::string, ImageReader> readers;
  std::map<std::string, ImageWriter> writers;
  /// The value-returning forms of the readers, under the same file types.
  std::map<std::string, ImageDecoder> decoders;
  /// The value-returning forms of the writers, under the same file types.
  std::map<std::string, ImagePreparer> preparers;

 private:
  ImageCodecRegistry() = default;
};
