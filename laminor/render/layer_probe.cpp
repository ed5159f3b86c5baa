#include "laminor/render/layer_probe.h"

#include <unistd.h>

#include <cstring>

#include "codecs/codec_registry.h"
#include "codecs/raster.h"
#include "common/byte_reader.h"
#include "common/file_io.h"
#include "common/text.h"
#include "image/image_files.h"

namespace {

// The BMP file header and the information header fields the reader takes (54 bytes), and the
// PNG signature with the image header chunk's length, type and first data bytes (26 bytes).
constexpr size_t kBmpHeaderBytes = 54;
constexpr size_t kPngHeaderBytes = 26;
// The deepest pixel the readers deliver.
constexpr uint32_t kMaxBytesPerPixel = 4;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// |value| without overflow: -2^31 gives 2^31.
uint32_t magnitude(int32_t value) {
  return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

uint32_t u32be(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The sides and depth as the BMP reader takes them (missing bytes read as 0); none for a depth
// past 4 bytes a pixel, which it refuses.
void read_bmp_header(const uint8_t (&bytes)[kBmpHeaderBytes], LayerProbe* probe) {
  ByteReader reader(bytes, kBmpHeaderBytes);
  reader.skip(18);  // file header, biSize
  const uint32_t width = magnitude(reader.s32le());
  const uint32_t height = magnitude(reader.s32le());
  reader.skip(2);  // biPlanes
  const uint32_t bytes_per_pixel = reader.u16le() / 8u;
  if (bytes_per_pixel > kMaxBytesPerPixel)
    return;
  probe->width = width;
  probe->height = height;
  probe->bytes_per_pixel = bytes_per_pixel;
}

// Samples per pixel as the PNG reader keeps them (one byte each, palettes as indices).
uint32_t png_channels(uint8_t colour_type) {
  switch (colour_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// The sides and channels of the image header; none when the file does not start with one.
void read_png_header(const uint8_t (&bytes)[kPngHeaderBytes], LayerProbe* probe) {
  if (memcmp(bytes, kPngSignature, sizeof kPngSignature) != 0 || memcmp(bytes + 12, "IHDR", 4) != 0)
    return;
  probe->width = u32be(bytes + 16);
  probe->height = u32be(bytes + 20);
  probe->bytes_per_pixel = png_channels(bytes[25]);
}

// Reads the header of the picture file open as `file` by the reader `file_type` selects.
void read_picture_header(const char* file_type, const std::string& path, int file,
                         LayerProbe* probe) {
  // The PNG reader hands a file whose name holds ".bmp" to the BMP reader.
  const bool bmp =
      strcmp(file_type, "bitmap") == 0 || to_lower_dbcs(path).find(".bmp") != std::string::npos;
  if (bmp) {
    uint8_t bytes[kBmpHeaderBytes] = {};
    (void)pread(file, bytes, sizeof bytes, 0);
    read_bmp_header(bytes, probe);
  } else {
    uint8_t bytes[kPngHeaderBytes] = {};
    (void)pread(file, bytes, sizeof bytes, 0);
    read_png_header(bytes, probe);
  }
  uint32_t stride = 0;
  uint32_t size = 0;
  if (plan_raster(probe->width, probe->height, probe->bytes_per_pixel, &stride, &size))
    probe->picture_bytes = size;
}

// The probed picture decoded from its open `file` by the registered reader and placed; null with
// the failure line in `report`.
std::unique_ptr<Image> decode_kept_picture(const LayerProbe& probe, const UniqueFd& file,
                                           Report* report) {
  const ImageDecoder decoder = ImageCodecRegistry::instance().find_decoder(probe.file_type);
  DecodeResult result = decoder(probe.path, ByteSource(file.get()), 0);
  if (!report_decoding(&result, report))
    return nullptr;
  auto picture = std::make_unique<Image>();
  picture->name = probe.path;
  picture->kind = std::move(result.picture.file_kind);
  picture->adopt(std::move(result.picture));
  if (!reader_delivered_whole_picture(*picture, report))
    return nullptr;
  picture->offset_x = probe.offset_x;
  picture->offset_y = probe.offset_y;
  return picture;
}

}  // namespace

LayerProbe probe_layer(const std::string& source, const LayerOptions& options, UniqueFd* kept) {
  LayerProbe probe;
  HotSpot spot;
  if (!read_layer_hot_spot(source, &spot, &probe.report))
    return probe;
  probe.unmarked = !spot.marked;
  Image placed;
  UniqueFd file;
  const char* file_type =
      open_picture(picture_name(source), &placed, options.listings, &probe.report, &file);
  if (file_type == nullptr)
    return probe;
  if (ImageCodecRegistry::instance().find_decoder(file_type) == nullptr) {
    probe.report.fail(Stream::err, format_string("%s: no image reader for filetype [%s]\n",
                                                 placed.name.c_str(), file_type));
    return probe;
  }
  probe.ok = true;
  probe.path = placed.name;
  probe.file_type = file_type;
  probe.offset_x = layer_offset(spot.x);
  probe.offset_y = layer_offset(spot.y);
  read_picture_header(file_type, placed.name, file.get(), &probe);
  if (kept != nullptr)
    *kept = std::move(file);
  return probe;
}

std::shared_ptr<const LayerProbe> LayerProbes::get(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = probes_.find(source);
  if (found != probes_.end())
    return found->second.probe;
  // Probing under the lock: a probe reads a few bytes, and each source is probed once.
  Entry entry;
  entry.probe = std::make_shared<const LayerProbe>(
      probe_layer(source, options_, kept_files_ < kept_limit_ ? &entry.file : nullptr));
  if (entry.file.valid())
    ++kept_files_;
  return probes_.emplace(source, std::move(entry)).first->second.probe;
}

std::optional<LoadedLayer> LayerProbes::load(const std::string& source) {
  std::shared_ptr<const LayerProbe> probe;
  UniqueFd file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = probes_.find(source);
    if (found == probes_.end())
      return std::nullopt;
    probe = found->second.probe;
    file = std::move(found->second.file);
    if (file.valid())
      --kept_files_;
  }
  LoadedLayer layer;
  if (!probe->ok) {
    layer.report = probe->report;
    return layer;
  }
  if (!file.valid())
    return std::nullopt;
  std::unique_ptr<Image> picture = decode_kept_picture(*probe, file, &layer.report);
  layer.unmarked = probe->unmarked;
  if (picture != nullptr)
    adopt_layer_picture(std::move(picture), options_, &layer);
  return layer;
}

LayerBox union_box(const LayerBox& a, const LayerBox& b) {
  const int64_t left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  const int64_t right = std::max(a.left + int64_t(a.width), b.left + int64_t(b.width));
  const int64_t bottom = std::max(a.top + int64_t(a.height), b.top + int64_t(b.height));
  return {left, top, uint64_t(right - left), uint64_t(bottom - top)};
}

LayerBox layer_box(const LayerProbe& probe) {
  return {probe.offset_x, probe.offset_y, probe.width, probe.height};
}
