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
#include "laminor/documents/combination_ids.h"
#include "laminor/render/layer_probe.h"

/// Where a layer lies in layer space (its picture placed by its hot-spot), before anything is
/// rendered; none when the layer cannot be read, whose combination then fails when it is
/// rendered. Any reader of a layer's hot-spot and picture size will do.
using LayerBoxProbe = std::function<std::optional<LayerBox>(const std::string& source)>;

/// The probe over the run's layer probes: each layer's hot-spot and its picture's header, read
/// once beside the layer cache, before any picture is decoded.
LayerBoxProbe probed_layer_box_probe(LayerProbes& probes);

/// The key that tells the poses of a definition apart: character, size and pose ids.
std::string pose_key(const LookIds& look);

/// The canvas of every pose with --canvas=pose: the union of the rectangles of every
/// combination of one character, size and pose, added from the walk of the whole definition
/// (so every shard and selection finds the same canvas).
class PoseCanvases {
 public:
  /// Widens the canvas of the pose of `look` to hold `box` (a combination's, combination_box).
  void add(const LookIds& look, const std::optional<LayerBox>& box);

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
