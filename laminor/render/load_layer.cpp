#include "laminor/render/load_layer.h"
#include "image/alpha_count.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/image_files.h"

namespace {

constexpr char kPictureSuffix[] = ".png";
constexpr char kHotSpotMarker[] = "#hot-spot";
constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

// The layer-space offset minus `coordinate`, saturated to the signed 32-bit range: a far-off
// hot-spot stays far off (and the canvas limits of compositing refuse it) instead of wrapping
// round to a small offset.
int32_t offset_from(int64_t coordinate) {
  return static_cast<int32_t>(
      -std::clamp<int64_t>(coordinate, -int64_t{INT32_MAX}, int64_t{INT32_MAX} + 1));
}

}  // namespace

bool read_hot_spot(FILE* stream, HotSpot* spot) {
  *spot = HotSpot{};
  bool first_line = true;
  // A read error stops the loop: the stream would never reach its end.
  while (!feof(stream)) {
    std::string line = read_line(stream);
    if (ferror(stream))
      return false;
    // Editors on Windows start a UTF-8 file with a byte-order mark.
    if (first_line && line.starts_with(kUtf8ByteOrderMark))
      line.erase(0, sizeof kUtf8ByteOrderMark - 1);
    first_line = false;
    if (line != kHotSpotMarker)
      continue;
    spot->marked = true;
    line = read_line(stream);
    if (ferror(stream))
      return false;
    const std::vector<std::string> pieces = split_string(line, ",");
    spot->x = parse_atol(pieces[0]);
    if (pieces.size() > 1)
      spot->y = parse_atol(pieces[1]);
    break;
  }
  return true;
}

std::string picture_name(const std::string& source) {
  return path_stem(source) + kPictureSuffix;
}

bool read_layer_hot_spot(const std::string& source, HotSpot* spot, Report* report) {
  const std::string description = description_file_name(source);
  UniqueFile stream(fopen_path(description, "r"));
  if (stream == nullptr) {
    report->fail(Stream::err,
                 format_string("Could not open %s (%s)\n", description.c_str(), error_text(errno)));
    add_code_page_hint(description, report);
    return false;
  }
  if (!read_hot_spot(stream.get(), spot)) {
    report->fail(Stream::err,
                 format_string("Could not read %s (%s)\n", description.c_str(), error_text(errno)));
    return false;
  }
  return true;
}

int32_t layer_offset(int64_t coordinate) {
  return offset_from(coordinate);
}

LoadedLayer load_layer_result(const std::string& source, const LayerOptions& options) {
  LoadedLayer layer;
  HotSpot spot;
  if (!read_layer_hot_spot(source, &spot, &layer.report))
    return layer;

  std::unique_ptr<Image> picture =
      load_image(picture_name(source), &layer.report, options.listings);
  if (picture == nullptr)
    return layer;
  picture->offset_x = offset_from(spot.x);
  picture->offset_y = offset_from(spot.y);
  layer.unmarked = !spot.marked;
  adopt_layer_picture(std::move(picture), options, &layer);
  return layer;
}

void adopt_layer_picture(std::unique_ptr<Image> picture, const LayerOptions& options,
                         LoadedLayer* layer) {
  if (!options.straight_alpha) {
    // Counted before un-premultiplying, as the picture was stored.
    layer->looks_straight = options.count_alpha && looks_straight(count_alpha(*picture));
    picture->unpremultiply();
  }
  layer->image = std::move(picture);
}

std::unique_ptr<Image> load_layer(const std::string& source) {
  LoadedLayer layer = load_layer_result(source, LayerOptions{});
  deliver_report(layer.report);
  return std::move(layer.image);
}
