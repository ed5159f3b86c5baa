/*
 * Maps file-type names to the functions that decode, recognise and write picture files, and adapts
 * those that return failures to callers that expect the process to end. Codec units fill the maps
 * through instance() during static initialisation; later a name, which sniff can supply from a
 * file's first bytes, selects the function. The maps take no lock, so a registration must not
 * overlap with lookups on other threads.
 */
#include "codecs/codec_registry.h"

#include <algorithm>
#include <utility>

// A function-local static is built on demand, so a codec unit initialised before this one still
// gets a complete registry.
ImageCodecRegistry& ImageCodecRegistry::instance() {
  // Created on first use by whichever registration runs first during static initialisation,
  // and deliberately never destroyed.
  static ImageCodecRegistry* registry = new ImageCodecRegistry;
  return *registry;
}

void ImageCodecRegistry::register_decoder(const std::string& file_type, ImageDecoder decoder) {
  decoders[file_type] = decoder;
}

ImageDecoder ImageCodecRegistry::find_decoder(const std::string& file_type) const {
  auto found = decoders.find(file_type);
  return found == decoders.end() ? nullptr : found->second;
}

void ImageCodecRegistry::register_sniffer(const std::string& file_type, ImageSniffer sniffer) {
  sniffers[file_type] = sniffer;
}

const char* ImageCodecRegistry::sniff(const uint8_t (&head)[kSniffedBytes]) const {
  // The returned pointer refers to the map's own key, which later registrations neither move nor
  // free.
  for (const auto& [file_type, sniffer] : sniffers) {
    if (sniffer(head))
      return file_type.c_str();
  }
  return "unknown";
}

void ImageCodecRegistry::register_preparer(const std::string& file_type, ImagePreparer preparer) {
  preparers[file_type] = preparer;
}

ImagePreparer ImageCodecRegistry::find_preparer(const std::string& file_type) const {
  auto found = preparers.find(file_type);
  return found == preparers.end() ? nullptr : found->second;
}

bool report_decoding(DecodeResult* result, Report* report) {
  // These lines are added before the error check, so a successful decoding reports them too; their
  // text is moved out and must not be read again.
  for (std::string& line : result->diagnostics)
    report->note(Stream::err, std::move(line));
  if (result->error.empty())
    return true;
  // The newline is added here, so decoders leave it out of `error`.
  report->fail(result->error_on_stdout ? Stream::out : Stream::err, result->error + "\n");
  return false;
}

// The registry's first interface, which Image::load and Image::save use, over the decoders and
// preparers above, which the program calls instead.

void ImageCodecRegistry::register_reader(const std::string& file_type, ImageReader reader) {
  readers[file_type] = reader;
}

void ImageCodecRegistry::register_writer(const std::string& file_type, ImageWriter writer) {
  writers[file_type] = writer;
}

ImageReader ImageCodecRegistry::find_reader(const std::string& file_type) const {
  auto found = readers.find(file_type);
  return found == readers.end() ? nullptr : found->second;
}

ImageWriter ImageCodecRegistry::find_writer(const std::string& file_type) const {
  auto found = writers.find(file_type);
  return found == writers.end() ? nullptr : found->second;
}

void hand_over_decoded(DecodeResult result, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
                       uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel,
                       uint32_t* stride, uint32_t* palette_count, ColourTable* palette) {
  Report report;
  report_decoding(&result, &report);
  // Does not return after a failed decoding, so the result of report_decoding can be ignored
  // above.
  deliver_report(report);
  DecodedPicture& picture = result.picture;
  *pixels = std::move(picture.pixels);
  *size = picture.size;
  *width = picture.width;
  *height = picture.height;
  *bytes_per_pixel = picture.bytes_per_pixel;
  *stride = picture.stride;
  if (palette == nullptr || picture.palette_count == 0)
    return;
  // Only the delivered entries are overwritten: with a count of 16, entries 16 to 255 keep the
  // caller's values.
  std::copy_n(picture.palette.begin(), picture.palette_count, palette->begin());
  if (palette_count != nullptr)
    *palette_count = picture.palette_count;
}

void write_through_preparer(ImagePreparer preparer, const std::string& path, const uint8_t* pixels,
                            uint32_t size, uint32_t width, uint32_t height,
                            uint32_t bytes_per_pixel, uint32_t palette_count,
                            const ColourTable* palette, uint32_t flags) {
  // The record holds the caller's buffer for this call only, which the preparer reads and
  // never changes: it is let go, never released, however the call ends. The stride stays 0:
  // writers derive the row length themselves.
  Raster raster;
  // Declared after `raster`, so destroyed before it: the pointer is released before the unique_ptr
  // could delete the caller's buffer, even when the preparer throws.
  struct Lent {
    Raster& raster;
    ~Lent() { (void)raster.pixels.release(); }
  } lent{raster};
  raster.pixels.reset(const_cast<uint8_t*>(pixels));
  raster.size = size;
  raster.width = width;
  raster.height = height;
  raster.bytes_per_pixel = bytes_per_pixel;
  raster.palette = palette != nullptr ? *palette : grey_colour_table();
  raster.palette_count = palette_count;

  PreparedOutput prepared;
  Report report;
  // The empty folder leaves the path unrestricted. A preparer that gives false has already put its
  // line in `report`, so only a failed commit adds one here.
  if (preparer(raster, OutputTarget{path, "", flags}, &prepared, &report)) {
    OutputResult result = commit_output_file(&prepared);
    if (result.ok())
      return;
    report.fail(Stream::err, output_failure_line(path, result));
  }
  deliver_report(report);
}
