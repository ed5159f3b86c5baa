#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codecs/byte_source.h"
#include "codecs/decoded_picture.h"
#include "codecs/raster.h"
#include "common/output_file.h"
#include "common/report.h"

/// A picture reader that returns its failure instead of ending the process: decodes the picture
/// file `path` from `source` into the in-memory raster form, and gives the picture, or the
/// failure line and the library lines that came before it. Safe to call from several threads
/// at once.
using ImageDecoder = DecodeResult (*)(const std::string& path, const ByteSource& source,
                                      uint32_t flags);

/// How many of a picture file's first bytes a reader's file type is recognised by.
inline constexpr size_t kSniffedBytes = 4;

/// How a reader recognises its files: true when a picture file's first kSniffedBytes bytes
/// (the missing ones 0 in a shorter file) are of its file type.
using ImageSniffer = bool (*)(const uint8_t (&head)[kSniffedBytes]);

/// Where a preparer writes a picture.
struct OutputTarget {
  /// The output file.
  std::string path;
  /// The folder that `path` must stay inside; none when empty.
  std::string beneath;
  /// Option bits whose meaning each writer defines; 0 asks for its plain behaviour.
  uint32_t flags = 0;
};

/// A picture writer that returns its failure instead of ending the process: it writes the
/// file's bytes for `raster` into a temporary file held by `prepared` (put in place later with
/// commit_output_file), and gives false with the failure line in `report`. Writers derive the
/// row length from the sides themselves. Safe to call from several threads at once.
using ImagePreparer = bool (*)(const Raster& raster, const OutputTarget& target,
                               PreparedOutput* prepared, Report* report);

/// Adds what a decoder gave to `report`: the library's lines on standard error, then the
/// failure line on its stream. True when the decoding succeeded.
bool report_decoding(DecodeResult* result, Report* report);

// From here on, the registry's first interface, which Image::load and Image::save use:
// readers and writers that print their own failures and end the process, adapted over the
// decoders and preparers, which the program calls instead.

/// A picture reader: fills the out-arguments from the file at `path` in the in-memory raster
/// form (rows bottom-up, each padded to a multiple of 4 bytes, blue-green-red(-alpha)). The
/// pixel buffer it allocates is handed over to the caller. It reports its own failures and ends
/// the process; it never returns a failure. `palette_count` is written only when `palette` is
/// given and a colour table is delivered.
using ImageReader = void (*)(const std::string& path, std::unique_ptr<uint8_t[]>* pixels,
                             uint32_t* size, uint32_t* width, uint32_t* height,
                             uint32_t* bytes_per_pixel, uint32_t* stride, uint32_t flags,
                             uint32_t* palette_count, ColourTable* palette);

/// A picture writer: stores the raster (rows bottom-up, padded to a multiple of 4 bytes unless
/// a writer option says otherwise) at `path`. It reports its own failures and ends the process.
using ImageWriter = void (*)(const std::string& path, const uint8_t* pixels, uint32_t size,
                             uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                             uint32_t palette_count, const ColourTable* palette, uint32_t flags);

/// How a reader ends: prints the decoding library's lines and, on a failure, the failure line,
/// then ends the process with status -1; otherwise moves the picture into the out-arguments,
/// the colour table (and its count, when `palette_count` is given) only when `palette` is given
/// and the picture brings one.
void hand_over_decoded(DecodeResult result, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
                       uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel,
                       uint32_t* stride, uint32_t* palette_count, ColourTable* palette);

/// How a writer works: `preparer` writes the caller's pixels (read in place; the grey ramp as
/// the colour table when `palette` is null) into a temporary file, which is then put in place
/// at `path`. A failure prints its line on standard error and ends the process with status -1,
/// leaving no partial file.
void write_through_preparer(ImagePreparer preparer, const std::string& path, const uint8_t* pixels,
                            uint32_t size, uint32_t width, uint32_t height,
                            uint32_t bytes_per_pixel, uint32_t palette_count,
                            const ColourTable* palette, uint32_t flags);

/// The process-wide maps from file type ("bitmap", "png") to reader and writer. Codecs register
/// themselves during static initialisation; names match byte for byte.
class ImageCodecRegistry {
 public:
  /// The registry, created on the first call and never released.
  static ImageCodecRegistry& instance();

  /// Stores `decoder` under `file_type`, replacing an earlier registration.
  void register_decoder(const std::string& file_type, ImageDecoder decoder);
  /// The decoder stored under `file_type`, or null.
  ImageDecoder find_decoder(const std::string& file_type) const;
  /// Stores `sniffer` under `file_type`, replacing an earlier registration.
  void register_sniffer(const std::string& file_type, ImageSniffer sniffer);
  /// The file type whose sniffer recognises `head` (the first, in the order of the names), or
  /// "unknown" when none does.
  const char* sniff(const uint8_t (&head)[kSniffedBytes]) const;
  /// Stores `preparer` under `file_type`, replacing an earlier registration.
  void register_preparer(const std::string& file_type, ImagePreparer preparer);
  /// The preparer stored under `file_type`, or null.
  ImagePreparer find_preparer(const std::string& file_type) const;

  /// Stores `reader` under `file_type`, replacing an earlier registration.
  void register_reader(const std::string& file_type, ImageReader reader);
  /// Stores `writer` under `file_type`, replacing an earlier registration.
  void register_writer(const std::string& file_type, ImageWriter writer);
  /// The reader stored under `file_type`, or null.
  ImageReader find_reader(const std::string& file_type) const;
  /// The writer stored under `file_type`, or null.
  ImageWriter find_writer(const std::string& file_type) const;

  /// The value-returning forms of the readers, under the same file types.
  std::map<std::string, ImageDecoder> decoders;
  /// How the readers recognise their files, under the same file types.
  std::map<std::string, ImageSniffer> sniffers;
  /// The value-returning forms of the writers, under the same file types.
  std::map<std::string, ImagePreparer> preparers;
  std::map<std::string, ImageReader> readers;
  std::map<std::string, ImageWriter> writers;

 private:
  ImageCodecRegistry() = default;
};
