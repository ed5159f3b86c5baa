/*
 * Collects, for each character, size and pose, one rectangle that holds all the boxes added for
 * it, then copies a rendered composite onto a picture of that size. Boxes must be added before the
 * canvas is asked for, since a later one can still widen it.
 */
#include "laminor/render/pose_canvas.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "laminor/render/layer_cache.h"

// The returned function keeps a reference to `probes`, which must outlive it.
LayerBoxProbe probed_layer_box_probe(LayerProbes& probes) {
  return [&probes](const std::string& source) -> std::optional<LayerBox> {
    const std::shared_ptr<const LayerProbe> probe = probes.get(source);
    if (!probe->ok)
      return std::nullopt;
    return layer_box(*probe);
  };
}

std::string pose_key(const LookIds& look) {
  // The zero byte keeps ids "ab", "c" apart from "a", "bc".
  return look.character_id + '\0' + look.size_id + '\0' + look.pose_id;
}

void PoseCanvases::add(const LookIds& look, const std::optional<LayerBox>& box) {
  if (!box)
    return;
  const auto [it, added] = canvases_.emplace(pose_key(look), *box);
  if (!added)
    it->second = union_box(it->second, *box);
}

std::optional<LayerBox> PoseCanvases::canvas_of(const LookIds& look) const {
  const auto it = canvases_.find(pose_key(look));
  if (it == canvases_.end())
    return std::nullopt;
  return it->second;
}

std::unique_ptr<Image> place_on_canvas(const Image& composite, const LayerBox& canvas,
                                       Report* report) {
  const LayerBox box = union_box(
      canvas, {composite.offset_x, composite.offset_y, composite.width, composite.height});
  const uint32_t bytes = composite.bytes_per_pixel;
  const uint64_t stride = row_stride(box.width, bytes);
  // Left and top need only a lower bound: the union never starts past the composite's own offsets.
  if (box.width > UINT32_MAX || box.height > UINT32_MAX || stride * box.height > kMaxCanvasBytes ||
      box.left < INT32_MIN || box.top < INT32_MIN) {
    report->fail(Stream::err,
                 format_string("%s: the pose canvas (%llux%llu) is too large for this program\n",
                               composite.name.c_str(), static_cast<unsigned long long>(box.width),
                               static_cast<unsigned long long>(box.height)));
    return nullptr;
  }
  Raster raster =
      blank_raster(static_cast<uint32_t>(box.width), static_cast<uint32_t>(box.height), bytes);
  raster.palette = composite.palette;
  raster.palette_count = composite.palette_count;
  // Never negative, as the union holds the composite: offset -3 on a canvas starting at -10 gives
  // column 7.
  const uint64_t x = uint64_t(composite.offset_x - box.left);
  const uint64_t y = uint64_t(composite.offset_y - box.top);
  const size_t from_stride = row_stride(composite.width, bytes);
  for (uint32_t row = 0; row < composite.height; ++row) {
    const uint8_t* from =
        composite.pixels.get() + (size_t{composite.height} - 1 - row) * from_stride;
    // Both pictures store rows bottom-up. With canvas height 10, composite height 4 and y 2, top
    // row 0 goes from stored row 3 to stored row 7.
    uint8_t* to = raster.pixels.get() + (box.height - 1 - (y + row)) * stride + x * bytes;
    memcpy(to, from, size_t{composite.width} * bytes);
  }
  std::unique_ptr<Image> placed = image_with_raster(composite, std::move(raster));
  // The offsets become the canvas corner, so each pixel keeps its place in layer space.
  placed->offset_x = static_cast<int32_t>(box.left);
  placed->offset_y = static_cast<int32_t>(box.top);
  return placed;
}
