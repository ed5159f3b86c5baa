#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "common/report.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_format.h"
#include "laminor/render/atlas_frame.h"
#include "laminor/render/composite_layout.h"
#include "laminor/render/load_layer.h"
#include "laminor/render/pose_canvas.h"

/// Stacks the part's picture and the pose's default layers in z order, composites them and
/// writes the picture under `output_name`, with the writer its extension names. Ends the
/// process on a fatal error.
void compose_combination(const std::string& output_name, const std::string& part_source,
                         const std::vector<std::string>& defaults, LayerSetCatalogue& catalogue);

/// What one combination is made of, decided in walk order.
struct CombinationPlan {
  std::string output_name;
  /// What writes the picture.
  PictureWriter writer = format_writer(OutputFormat::bmp, {});
  std::string part_source;
  /// The stacking order (z) of the bottom layer, in the layered model (where it is the lowest
  /// layer rather than the part); none in the designed model, where the part is always the
  /// bottom.
  std::optional<uint32_t> part_z;
  /// The sources drawn over the part, in stacking order.
  std::vector<std::string> layers;
  /// The stacking order (z) of each of `layers`.
  std::vector<uint32_t> layer_z;
  /// False when no layer set holds the part (the combination prints the layer-set warning).
  bool layer_set_found = true;
  /// False when the output name leads outside the output folder.
  bool stays_in_output_folder = true;
  /// Where the composite's thumbnail goes (below the output folder), or empty for none.
  std::string thumbnail_path;
  /// False when only the thumbnail is wanted: the picture itself is up to date.
  bool write_picture = true;
  /// True when the part or a layer lies in the output folder, where this run's own composites
  /// go: the combination is rendered once every earlier one is in place, from layers loaded
  /// afresh.
  bool reads_own_output = false;
  /// The composite (4 bytes per pixel only) is cut down to its pixels with alpha above 0.
  bool trim = false;
  /// Its place in the walk (0 for the first combination): memory is granted to the earlier
  /// combinations first.
  uint64_t walk_position = 0;
  /// The bytes rendering it holds at its peak, as its layers' probes promise (render_bytes),
  /// counted against the run's memory budget; 0 when it is not counted (rendered alone).
  uint64_t render_bytes = 0;
  /// With --canvas=pose: the pose's canvas in layer space, which the composite is placed on.
  std::optional<LayerBox> canvas;
  /// With --atlas: where the written composite's frame is kept for the sheets; null for none.
  FrameHold* atlas_frames = nullptr;
};

/// Plans one combination as compose_combination stacks it: the defaults under their z from the
/// first set that holds the part (names the set lacks join it with z 0, which later
/// combinations see), or all with z 0 when no set does.
CombinationPlan plan_combination(const std::string& output_name, const std::string& part_source,
                                 const std::vector<std::string>& defaults,
                                 LayerSetCatalogue& catalogue);

/// Where rendering takes its layers from: the layer loaded for a source name.
using LayerLoader = std::function<std::shared_ptr<const LoadedLayer>(const std::string& source)>;

/// A rendered combination: what it prints (the layer-set warning, what loading its layers
/// printed, a failure line) and, unless it failed, its picture waiting to be put in place.
struct RenderedCombination {
  Report report;
  PreparedOutput output;
  /// The thumbnail, when the plan asks for one, waiting to be put in place after the picture.
  PreparedOutput thumbnail;
  /// Where the written picture and its layers lie in layer space, unless it failed.
  CompositeLayout layout;
  /// Bytes of the picture file on disk once commit_combination has put it in place; 0 before,
  /// and when no picture was written.
  uint64_t bytes = 0;
  /// The errno when its picture or thumbnail could not be written or put in place (ENOSPC on a
  /// full disk); 0 otherwise.
  int output_error = 0;
  /// What rendering threw (std::bad_alloc when memory ran out), caught so that the lines
  /// collected before it are not lost; null when nothing was thrown.
  std::exception_ptr thrown;
  /// The pictures of its layers that loading found to look like straight colour, in stacking
  /// order (counted only when the layer options ask).
  std::vector<std::string> straight_looking;
  /// The layer sources whose description file has no "#hot-spot" line, in stacking order.
  std::vector<std::string> unmarked;
  /// The layer source whose loading failed, or empty when the failure came later (or none).
  std::string failed_source;
  /// With --atlas: the written composite's frame as the plan's FrameHold kept it.
  AtlasFrame atlas_frame;
};

/// Loads, composites and writes one planned combination into a temporary file, without
/// touching the output name itself. Nothing is printed; a failure ends the report. What is
/// thrown (std::bad_alloc when memory runs out) is caught into `thrown`, after the lines
/// collected so far.
RenderedCombination render_combination(const CombinationPlan& plan, const LayerLoader& load);

/// Puts a rendered combination's picture, then its thumbnail, in place; false with the failure
/// line added to its report.
bool commit_combination(const CombinationPlan& plan, RenderedCombination* rendered);
