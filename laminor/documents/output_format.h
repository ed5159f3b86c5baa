#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/png_encoder.h"
#include "codecs/png_writer.h"
#include "common/output_file.h"
#include "common/report.h"
#include "image/image.h"
#include "laminor/documents/walk.h"

/// The file types laminor writes its composites in.
enum class OutputFormat { bmp, png };

/// The options of the formats' writers that the command line sets. Each format's row turns
/// them into its writer's option bits.
struct FormatSettings {
  /// How hard PNG files are compressed (--png-level).
  PngCompression png_level = PngCompression::fast;
};

/// What the rest of a run needs to know of a format's files and writer.
struct FormatFacts {
  /// laminor reads its files back (a reader is registered for its file type): --atlas, which
  /// packs its sheets from the composites read back, takes only such a format.
  bool read_back = false;
  /// Its writer writes the canvas's own rows as they are, holding no copy of the picture.
  bool rows_in_place = false;
  /// Its writer takes the run's FormatSettings (--png-level), which then change its bytes.
  bool takes_settings = false;
};

/// One output format: everything the command line, the help, the output names and the writer
/// need to know of it.
struct OutputFormatInfo {
  OutputFormat format;
  /// The word --format names it by.
  const char* word;
  /// The extension of its output names, with the dot.
  const char* extension;
  /// The file type its writer is registered under.
  const char* file_type;
  /// How the help names it.
  const char* help;
  /// The writer's option bits for the run's settings.
  uint32_t (*writer_flags)(const FormatSettings& settings);
  FormatFacts facts;
};

/// A writer's option bits for formats that take no options.
constexpr uint32_t no_writer_flags(const FormatSettings&) {
  return 0;
}

/// The PNG writer's option bits: kPngWriteSmallest for --png-level=small.
constexpr uint32_t png_writer_flags(const FormatSettings& settings) {
  return settings.png_level == PngCompression::small ? kPngWriteSmallest : 0;
}

/// Every output format, the default first. Adding a format is one row here and one codec.
inline constexpr OutputFormatInfo kOutputFormats[] = {
    {OutputFormat::bmp,
     "bmp",
     ".bmp",
     "bitmap",
     "BMP (the default)",
     no_writer_flags,
     {.read_back = true, .rows_in_place = true, .takes_settings = false}},
    {OutputFormat::png,
     "png",
     ".png",
     "png",
     "PNG",
     png_writer_flags,
     {.read_back = true, .rows_in_place = false, .takes_settings = true}},
};

/// The format of the gallery's thumbnails.
inline constexpr OutputFormat kThumbnailFormat = OutputFormat::png;

/// The row of `format`.
const OutputFormatInfo& format_info(OutputFormat format);

/// The row whose word is `word`, or null.
const OutputFormatInfo* format_named(std::string_view word);

/// The row whose writer is registered under `file_type`, or null.
const OutputFormatInfo* format_of_file_type(std::string_view file_type);

/// The formats' words joined with `separator`, in table order ("bmp|png").
std::string format_words(const char* separator);

/// The name a combination is known by: the look's identifiers, then each part's group class and
/// id, joined with "+", without the output folder and the extension (what --only matches).
std::string combination_name(const WalkedCombination& combination);

/// The combination's output name: "merged/", the combination name and the format's extension.
std::string output_name(const WalkedCombination& combination, OutputFormat format);

/// What writes a picture: the file type of the registered writer and its option bits.
struct PictureWriter {
  const char* file_type;
  uint32_t flags = 0;
};

/// The writer of `format` with the run's `settings`.
PictureWriter format_writer(OutputFormat format, const FormatSettings& settings);

/// Writes `image` with `writer` into a temporary file held by `prepared`, for
/// commit_output_file, without touching `name`, which must stay inside the output folder.
/// False with the failure line in `report` (also when no writer is registered for the type).
bool prepare_picture(const Image& image, const PictureWriter& writer, const std::string& name,
                     PreparedOutput* prepared, Report* report);
