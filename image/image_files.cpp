#include "image/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "codecs/byte_source.h"
#include "codecs/codec_registry.h"
#include "codecs/raster.h"
#include "common/dir_search.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/report.h"
#include "common/text.h"
#include "image/image.h"

namespace {

// One "%d" conversion as the scanf family makes it: leading white space skipped, an optional
// sign, then at least one decimal digit. A value outside the 32-bit range is not read.
bool scan_int(std::string_view text, size_t* position, int32_t* value) {
  const DecimalScan scan = scan_decimal(text, *position);
  if (!scan.has_digits || scan.value < INT32_MIN || scan.value > INT32_MAX)
    return false;
  *value = static_cast<int32_t>(scan.value);
  *position = scan.end;
  return true;
}

// Reads "+x%dy%d" from the start of `text`; true when both numbers were read.
bool scan_offsets(std::string_view text, int32_t* x, int32_t* y) {
  if (!text.starts_with("+x"))
    return false;
  size_t position = 2;
  if (!scan_int(text, &position, x))
    return false;
  if (position >= text.size() || text[position] != 'y')
    return false;
  ++position;
  return scan_int(text, &position, y);
}

// Whether `name` would open for reading as open_path opens it: a regular file that this process
// may read. Checked without opening it, so that loading a picture opens its file once.
bool opens_for_reading(const std::string& name) {
  const std::string path = kernel_path(name);
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string find_variant_file(const std::string& base, int32_t* offset_x, int32_t* offset_y,
                              DirectoryListings* listings) {
  auto search = [listings](const std::string& pattern) {
    return listings != nullptr ? listings->find_first_file(pattern) : find_first_file(pattern);
  };
  std::string pattern = base + "+x*";
  std::string found = search(pattern);
  if (found.empty()) {
    pattern = base + ".*";
    found = search(pattern);
  }
  if (found.empty())
    return "";
  if (offset_x != nullptr && offset_y != nullptr)
    read_variant_offsets(found, offset_x, offset_y);
  return path_directory(pattern) + found;
}

bool read_variant_offsets(std::string_view file_name, int32_t* offset_x, int32_t* offset_y) {
  int32_t x = 0;
  int32_t y = 0;
  size_t marker = file_name.rfind("+x");
  if (marker == std::string_view::npos || !scan_offsets(file_name.substr(marker), &x, &y)) {
    x = 0;
    y = 0;
  }
  *offset_x = x;
  *offset_y = y;
  return marker != std::string_view::npos;
}

std::string resolve_source_path(const std::string& name, int32_t* offset_x, int32_t* offset_y,
                                DirectoryListings* listings) {
  if (opens_for_reading(name)) {
    // The search always meets the file itself through name + ".*"; should the directory not
    // be listable, the name that opened is still the file to load.
    std::string found = find_variant_file(name, offset_x, offset_y, listings);
    return found.empty() ? name : found;
  }
  std::string found = find_variant_file(path_stem(name), offset_x, offset_y, listings);
  return found.empty() ? name : found;
}

const char* open_picture(const std::string& name, Image* image, DirectoryListings* listings,
                         Report* report, UniqueFd* file) {
  std::string path = resolve_source_path(name, &image->offset_x, &image->offset_y, listings);
  UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) {
    report->fail(Stream::err,
                 format_string("Could not open %s (%s)\n", path.c_str(), error_text(errno)));
    add_code_page_hint(path, report);
    return nullptr;
  }
  uint8_t head[kSniffedBytes] = {};
  // A file shorter than that, or one that cannot be read, leaves the missing bytes 0.
  (void)read_fully(fd.get(), head, sizeof head);
  if (file != nullptr)
    *file = std::move(fd);
  image->name = path;
  // Each reader recognises its own files.
  return ImageCodecRegistry::instance().sniff(head);
}

std::unique_ptr<Image> load_image(const std::string& name, Report* report,
                                  DirectoryListings* listings, uint32_t flags) {
  auto image = std::make_unique<Image>();
  UniqueFd file;
  const char* file_type = open_picture(name, image.get(), listings, report, &file);
  if (file_type == nullptr)
    return nullptr;
  ImageDecoder decoder = ImageCodecRegistry::instance().find_decoder(file_type);
  if (decoder == nullptr) {
    report->fail(Stream::err, format_string("%s: no image reader for filetype [%s]\n",
                                            image->name.c_str(), file_type));
    return nullptr;
  }
  DecodeResult result = decoder(image->name, ByteSource(file.get()), flags);
  if (!report_decoding(&result, report))
    return nullptr;
  image->kind = std::move(result.picture.file_kind);
  image->adopt(std::move(result.picture));
  if (!reader_delivered_whole_picture(*image, report))
    return nullptr;
  return image;
}

bool prepare_image(const Image& image, const std::string& name, const std::string& beneath,
                   PreparedOutput* prepared, Report* report) {
  const char* file_type = writer_file_type(name);
  ImagePreparer preparer = ImageCodecRegistry::instance().find_preparer(file_type);
  if (preparer == nullptr) {
    report->fail(Stream::err,
                 format_string("%s: no image writer for filetype [%s]\n", name.c_str(), file_type));
    return false;
  }
  return preparer(image.raster(), OutputTarget{name, beneath, 0}, prepared, report);
}

const char* writer_file_type(const std::string& name) {
  std::string extension = to_lower_dbcs(path_extension(name));
  if (extension == ".bmp")
    return "bitmap";
  if (extension == ".png")
    return "png";
  return "unknown";
}

bool reader_delivered_whole_picture(const Image& image, Report* report) {
  const uint64_t stride = row_stride(image.width, image.bytes_per_pixel);
  if (image.stride == stride && uint64_t{image.stride} * image.height == image.size &&
      (image.size == 0 || image.pixels != nullptr)) {
    return true;
  }
  report->fail(Stream::err, format_string("%s: picture reader delivered %" PRIu32 " x %" PRIu32
                                          " pixels of %" PRIu32 " bytes in a buffer of %" PRIu32
                                          " bytes with rows of %" PRIu32 " bytes\n",
                                          image.name.c_str(), image.width, image.height,
                                          image.bytes_per_pixel, image.size, image.stride));
  return false;
}
