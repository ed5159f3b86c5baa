#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "common/report.h"
#include "laminor/catalogue.h"
#include "laminor/load_layer.h"
#include "laminor/output_folder.h"
#include "laminor/output_format.h"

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
  /// The sources drawn over the part, in stacking order.
  std::vector<std::string> layers;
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
  /// Bytes of the picture file on disk once commit_combination has put it in place; 0 before,
  /// and when no picture was written.
  uint64_t bytes = 0;
  /// The pictures of its layers that loading found to look like straight colour, in stacking
  /// order (counted only when the layer options ask).
  std::vector<std::string> straight_looking;
  /// The layer source whose loading failed, or empty when the failure came later (or none).
  std::string failed_source;
};

/// Loads, composites and writes one planned combination into a temporary file, without
/// touching the output name itself. Nothing is printed; a failure ends the report. Out of
/// memory is thrown as std::bad_alloc.
RenderedCombination render_combination(const CombinationPlan& plan, const LayerLoader& load);

/// Puts a rendered combination's picture, then its thumbnail, in place; false with the failure
/// line added to its report.
bool commit_combination(const CombinationPlan& plan, RenderedCombination* rendered);
