#include "laminor/load_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/fatal.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"

namespace {

constexpr char kDescriptionSuffix[] = "+description.txt";
constexpr char kPictureSuffix[] = ".png";
constexpr char kHotSpotMarker[] = "#hot-spot";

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
  // A read error stops the loop: the stream would never reach its end.
  while (!feof(stream)) {
    std::string line = read_line(stream);
    if (ferror(stream))
      return false;
    if (line != kHotSpotMarker)
      continue;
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

std::unique_ptr<Image> load_layer(const std::string& source) {
  const std::string stem = path_stem(source);
  const std::string description = stem + kDescriptionSuffix;

  FILE* stream = fopen_path(description, "r");
  if (stream == nullptr)
    fatal("Could not open %s (%s)\n", description.c_str(), error_text(errno));
  HotSpot spot;
  if (!read_hot_spot(stream, &spot))
    fatal("Could not read %s (%s)\n", description.c_str(), error_text(errno));
  fclose(stream);

  std::unique_ptr<Image> picture = Image::load(stem + kPictureSuffix);
  picture->offset_x = offset_from(spot.x);
  picture->offset_y = offset_from(spot.y);
  picture->unpremultiply();
  return picture;
}
