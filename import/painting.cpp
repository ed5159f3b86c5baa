/*
 * Reads a painting of either kind and makes the pixels of single planned layers from it.
 * read_painting picks the reader by the file's first bytes and fills either the archive or
 * psd_layers; a null archive is what later sends entry_pixels to the Photoshop pixels. make_layer
 * needs a painting read successfully before: it gathers the entry's pixels, recursively for a
 * group, and then crops them. OpenRaster layers are decoded at each request, while Photoshop
 * layers are copied from those decoded during reading.
 */
#include "import/painting.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "common/code_page.h"
#include "common/text.h"
#include "import/psd_reader.h"

namespace {

// stack.xml is a list of names and numbers: far below this.
constexpr uint64_t kMaxStackXmlBytes = uint64_t{16} * 1024 * 1024;

// The pixels of one layer of the stack on the canvas with `opacity` multiplied into them; a
// group's are its visible layers drawn over each other from the bottom, each with its own.
bool entry_pixels(const std::string& path, const Painting& painting, const StackEntry& entry,
                  double opacity, LayerPixels* pixels, bool* outside, std::string* error) {
  if (entry.group) {
    *pixels = LayerPixels{};
    // Children are stored top first, so the reverse walk paints from the bottom. The group's own
    // opacity follows after the loop, on the combined picture: two opaque layers in a group of 0.5
    // overlap at alpha 0.5, where halving each layer first would give 0.75.
    for (auto child = entry.children.rbegin(); child != entry.children.rend(); ++child) {
      // Only children are tested: an entry asked for directly is made even when it is hidden.
      if (!child->visible)
        continue;
      LayerPixels above;
      if (!entry_pixels(path, painting, *child, child->opacity, &above, outside, error))
        return false;
      draw_over(above, pixels);
    }
  } else if (painting.archive == nullptr) {
    // The first character is stepped over, so "#12" gives index 12. The min keeps the start inside
    // an empty src, where from_chars finds no digits and reports an error.
    size_t index = 0;
    const char* end = entry.src.data() + entry.src.size();
    const auto [stop, result] =
        std::from_chars(entry.src.data() + std::min<size_t>(1, entry.src.size()), end, index);
    if (result != std::errc() || stop != end || index >= painting.psd_layers.size()) {
      *error = layer_where(path, entry) + ": its pixels are not in the file";
      return false;
    }
    *pixels = painting.psd_layers[index];
    // The flag is set here but not cleared, so one cut layer marks the whole group it belongs to.
    if (clip_to_canvas(painting.stack.width, painting.stack.height, pixels))
      *outside = true;
  } else {
    if (entry_name_climbs(entry.src)) {
      *error = layer_where(path, entry) + ": its src leads outside the file";
      return false;
    }
    std::vector<uint8_t> png;
    std::string why;
    if (!painting.archive->has(entry.src)) {
      *error = layer_where(path, entry) +
               format_string(": the file holds no %s", utf8_to_narrow(entry.src, '?').c_str());
      return false;
    }
    if (!painting.archive->read(entry.src, &png, &why) ||
        !decode_layer_png(path + ": " + utf8_to_narrow(entry.src, '?'), png, entry.x, entry.y,
                          pixels, &why)) {
      *error = layer_where(path, entry) + ": " + why;
      return false;
    }
    if (clip_to_canvas(painting.stack.width, painting.stack.height, pixels))
      *outside = true;
  }
  apply_opacity(opacity, pixels);
  return true;
}

}  // namespace

bool read_painting(const std::string& path, Painting* painting, std::string* error) {
  // This branch leaves archive untouched, so the painting must come in with a null one for
  // entry_pixels to use psd_layers.
  if (file_is_psd(path)) {
    PsdPainting psd;
    if (!read_psd_file(path, &psd, error))
      return false;
    painting->stack = std::move(psd.stack);
    painting->psd_layers = std::move(psd.layers);
    return true;
  }
  painting->archive = OraArchive::open(path, error);
  if (painting->archive == nullptr)
    return false;
  return read_painting_stack(path, painting, error);
}

bool read_painting_stack(const std::string& path, Painting* painting, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!painting->archive->has("stack.xml")) {
    *error = format_string("%s: no stack.xml: not an OpenRaster file", path.c_str());
    return false;
  }
  if (!painting->archive->read("stack.xml", &bytes, error))
    return false;
  if (bytes.size() > kMaxStackXmlBytes) {
    *error = format_string("%s: stack.xml is %zu bytes, more than the %llu this program reads",
                           path.c_str(), bytes.size(),
                           static_cast<unsigned long long>(kMaxStackXmlBytes));
    return false;
  }
  if (!parse_ora_stack(path, std::string(bytes.begin(), bytes.end()), &painting->stack, error))
    return false;
  uint32_t stride = 0;
  uint32_t size = 0;
  // Asks only whether a canvas of four bytes a pixel can be planned; stride and size are dropped.
  if (!plan_raster(static_cast<uint32_t>(std::min<int64_t>(painting->stack.width, UINT32_MAX)),
                   static_cast<uint32_t>(std::min<int64_t>(painting->stack.height, UINT32_MAX)), 4,
                   &stride, &size)) {
    *error = format_string("%s: the canvas is %lldx%lld, too large for this program", path.c_str(),
                           static_cast<long long>(painting->stack.width),
                           static_cast<long long>(painting->stack.height));
    return false;
  }
  return true;
}

std::string layer_where(const std::string& path, const StackEntry& entry) {
  return format_string("%s: %s \"%s\" (%s %ld)", path.c_str(), entry.group ? "group" : "layer",
                       utf8_to_narrow(entry.panel_path, '?').c_str(), entry.place, entry.line);
}

bool make_layer(const std::vector<std::string>& paths, const std::vector<Painting>& paintings,
                const PlannedLayer& layer, LayerOutcome* outcome, std::string* error) {
  const Painting& painting = paintings[layer.painting];
  const std::string& path = paths[layer.painting];
  const StackEntry& entry = *layer.entry;
  // Its own opacity and that of every group above it, multiplied in once.
  if (!entry_pixels(path, painting, entry, layer.opacity, &outcome->pixels, &outcome->outside,
                    error))
    return false;
  if (!crop_to_visible(&outcome->pixels)) {
    outcome->empty = true;
    LayerPixels& pixels = outcome->pixels;
    // The one transparent pixel must lie on the canvas: at a width of 100, an x of 250 becomes 99
    // and -20 becomes 0. Both readers refuse a side below 1, so the clamp's limits stay in order.
    pixels.x = std::clamp<int64_t>(pixels.x, 0, painting.stack.width - 1);
    pixels.y = std::clamp<int64_t>(pixels.y, 0, painting.stack.height - 1);
    pixels.width = pixels.height = 1;
    pixels.rgba.assign(4, 0);
  }
  return true;
}
