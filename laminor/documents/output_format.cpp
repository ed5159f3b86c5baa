/*
 * Looks up output formats in kOutputFormats, builds the names of combinations and hands pictures
 * to their codec. The lookups return references or pointers into that constant table, so callers
 * own nothing and the rows stay valid. format_writer turns a format and the settings into a
 * PictureWriter, which prepare_picture later resolves to a registered codec by its file type.
 */
#include "laminor/documents/output_format.h"

#include "codecs/codec_registry.h"
#include "common/text.h"
#include "laminor/documents/output_folder.h"

const OutputFormatInfo& format_info(OutputFormat format) {
  for (const OutputFormatInfo& info : kOutputFormats) {
    if (info.format == format)
      return info;
  }
  // A value that no row carries gets the first row, BMP, so the reference is valid for any
  // argument.
  return kOutputFormats[0];
}

const OutputFormatInfo* format_named(std::string_view word) {
  for (const OutputFormatInfo& info : kOutputFormats) {
    if (word == info.word)
      return &info;
  }
  return nullptr;
}

const OutputFormatInfo* format_of_file_type(std::string_view file_type) {
  for (const OutputFormatInfo& info : kOutputFormats) {
    // The file type can differ from the word: "bitmap" finds the BMP row here, while format_named
    // needs "bmp".
    if (file_type == info.file_type)
      return &info;
  }
  return nullptr;
}

std::string format_words(const char* separator) {
  std::string words;
  for (const OutputFormatInfo& info : kOutputFormats)
    words += (words.empty() ? "" : separator) + std::string(info.word);
  return words;
}

std::string combination_name(const WalkedCombination& combination) {
  const LookIds& ids = combination.ids;
  std::string name = ids.character_id + "+" + ids.size_id + "+" + ids.pose_id + "+" +
                     ids.outfit_id + "+" + ids.hairstyle_id;
  // Each part adds two fields, so a combination of two parts joins nine fields with eight "+".
  for (const PartChoice& part : combination.parts)
    name += "+" + part.group_class + "+" + part.part_id;
  return name;
}

std::string output_name(const WalkedCombination& combination, OutputFormat format) {
  return std::string(kOutputFolder) + "/" + combination_name(combination) +
         format_info(format).extension;
}

PictureWriter format_writer(OutputFormat format, const FormatSettings& settings) {
  const OutputFormatInfo& info = format_info(format);
  return {info.file_type, info.writer_flags(settings)};
}

bool prepare_picture(const Image& image, const PictureWriter& writer, const std::string& name,
                     PreparedOutput* prepared, Report* report) {
  // The codec is looked up only here, so an unregistered file type ends in a failure line, not in
  // a call through null.
  ImagePreparer preparer = ImageCodecRegistry::instance().find_preparer(writer.file_type);
  if (preparer == nullptr) {
    report->fail(Stream::err, format_string("%s: no image writer for filetype [%s]\n", name.c_str(),
                                            writer.file_type));
    return false;
  }
  return preparer(image.raster(), OutputTarget{name, kOutputFolder, writer.flags}, prepared,
                  report);
}
