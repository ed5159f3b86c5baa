#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/report.h"
#include "image/image.h"
#include "laminor/combination_ids.h"

class LayerCache;
class XmlDocument;
struct WalkedCombination;

/// A rectangle in layer space: its top-left pixel at (left, top), width by height pixels.
struct LayerBox {
  int64_t left = 0;
  int64_t top = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

/// The smallest rectangle that holds both.
LayerBox union_box(const LayerBox& a, const LayerBox& b);

/// Where a layer lies in layer space (its picture placed by its hot-spot), before anything is
/// rendered; none when the layer cannot be read, whose combination then fails when it is
/// rendered. Any reader of a layer's hot-spot and picture size will do.
using LayerBoxProbe = std::function<std::optional<LayerBox>(const std::string& source)>;

/// The probe over the run's layer cache: the hot-spot and the picture as loading a layer reads
/// them (the pictures stay in the cache for rendering, as far as its budget goes).
LayerBoxProbe cached_layer_box_probe(LayerCache& cache);

/// The layer-space rectangle that compositing a combination grows its canvas to: the union of
/// the rectangles of its part(s) and defaults. None when no layer of it can be read.
std::optional<LayerBox> combination_box(const WalkedCombination& combination,
                                        const LayerBoxProbe& probe);

/// The key that tells the poses of a definition apart: character, size and pose ids.
std::string pose_key(const LookIds& look);

/// The canvas of every pose with --canvas=pose: the union of the rectangles of every
/// combination of one character, size and pose, found by walking the whole definition (so
/// every shard and selection finds the same canvas).
class PoseCanvases {
 public:
  PoseCanvases() = default;
  PoseCanvases(const XmlDocument& definition, const LayerBoxProbe& probe);

  /// The canvas of the pose of `look`, or none when none of its layers can be read.
  std::optional<LayerBox> canvas_of(const LookIds& look) const;

 private:
  std::unordered_map<std::string, LayerBox> canvases_;
};

/// `composite` on the pose canvas `canvas`: a picture of the canvas's size and the composite's
/// bytes per pixel (and colour table), the composite's pixels at their place in layer space
/// and zero bytes around them. A composite that reaches past the canvas widens it to hold it.
/// Null with the failure line in `report` when the canvas is too large for this program.
std::unique_ptr<Image> place_on_canvas(const Image& composite, const LayerBox& canvas,
                                       Report* report);
