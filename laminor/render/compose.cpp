#include "laminor/render/compose.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/blend.h"
#include "image/image.h"
#include "image/image_files.h"
#include "image/thumbnail.h"

namespace {

// One layer to draw over the canvas, with its stacking order.
struct LayerStackEntry {
  uint32_t z;
  std::string source;
};

// True when `name` lies in the output folder: its first component is that folder and no ".."
// component of the rest climbs above it. Components are taken as the kernel sees them (either
// separator; empty and "." components stay where they are).
bool stays_in_output_folder(const std::string& name) {
  const std::vector<std::string> components = split_string(kernel_path(name), "/");
  if (components.front() != kOutputFolder)
    return false;
  int64_t depth = 0;
  for (size_t i = 1; i < components.size(); ++i) {
    const std::string& component = components[i];
    if (component.empty() || component == ".")
      continue;
    if (component != "..") {
      ++depth;
      continue;
    }
    if (--depth < 0)
      return false;
  }
  return true;
}

// Notes where the composite and its layers lie in layer space, and cuts a 4-byte composite down
// to its visible pixels when the plan asks for it.
void lay_out(const CombinationPlan& plan, const Image& part,
             const std::vector<std::shared_ptr<const LoadedLayer>>& layers,
             std::unique_ptr<Image>* composite, CompositeLayout* layout) {
  *layout = layout_of(**composite);
  place_layer(layout, plan.part_source, part, plan.part_z);
  for (size_t i = 0; i < layers.size(); ++i)
    place_layer(layout, plan.layers[i], *layers[i]->image,
                i < plan.layer_z.size() ? std::optional<uint32_t>(plan.layer_z[i]) : std::nullopt);
  const Image& full = **composite;
  if (!plan.trim || full.bytes_per_pixel != 4 || full.width == 0 || full.height == 0)
    return;
  const PixelRect kept = visible_bounds(full);
  *composite = crop_image(full, kept);
  trim_layout(layout, kept);
}

}  // namespace

CombinationPlan plan_combination(const std::string& output_name, const std::string& part_source,
                                 const std::vector<std::string>& defaults,
                                 LayerSetCatalogue& catalogue) {
  CombinationPlan plan;
  plan.output_name = output_name;
  plan.part_source = part_source;
  plan.stays_in_output_folder = stays_in_output_folder(output_name);
  // A name that leads outside is refused before anything else happens for it.
  if (!plan.stays_in_output_folder)
    return plan;
  LayerSet* set = find_layer_set(catalogue, part_source);
  plan.layer_set_found = set != nullptr;
  std::vector<LayerStackEntry> stack;
  for (const std::string& source : defaults)
    stack.push_back({set != nullptr ? z_of(*set, source) : 0, source});
  std::stable_sort(stack.begin(), stack.end(),
                   [](const LayerStackEntry& a, const LayerStackEntry& b) { return a.z < b.z; });
  for (LayerStackEntry& entry : stack) {
    plan.layers.push_back(std::move(entry.source));
    plan.layer_z.push_back(entry.z);
  }
  return plan;
}

namespace {

// Adds what loading `source` printed to the combination's report, and notes what the hints on a
// terminal tell of: the source that failed, a picture that looks like straight colour, a
// description file without its marker line.
void note_loaded(const std::string& source, const LoadedLayer& layer,
                 RenderedCombination* rendered) {
  rendered->report.append(layer.report);
  if (layer.report.failed) {
    rendered->failed_source = source;
    return;
  }
  if (layer.looks_straight)
    rendered->straight_looking.push_back(layer.image->name);
  if (layer.unmarked)
    rendered->unmarked.push_back(source);
}

// render_combination's work, which may throw; the lines collected so far stay in `rendered`.
void render_into(const CombinationPlan& plan, const LayerLoader& load,
                 RenderedCombination& rendered) {
  Report& report = rendered.report;
  if (!plan.stays_in_output_folder) {
    report.fail(Stream::err, format_string("%s: output name leads outside %s/\n",
                                           plan.output_name.c_str(), kOutputFolder));
    return;
  }
  if (!plan.layer_set_found) {
    report.note(Stream::err,
                format_string("%s: warning: layer set not found, layer order may be wrong.\n",
                              plan.output_name.c_str()));
  }

  const std::shared_ptr<const LoadedLayer> canvas = load(plan.part_source);
  note_loaded(plan.part_source, *canvas, &rendered);
  if (report.failed)
    return;
  // The part alone is written as it is; under layers it must hold colour the blending can mix.
  if (plan.layers.empty() && !writable_alone(*canvas->image, &report))
    return;

  // Every layer is loaded and checked in stacking order, so that the first failure is the one
  // that blending them one by one would meet; the pixels are composited once all have passed.
  std::vector<std::shared_ptr<const LoadedLayer>> layers;
  layers.reserve(plan.layers.size());
  CanvasStack stack(*canvas->image);
  for (const std::string& source : plan.layers) {
    layers.push_back(load(source));
    const LoadedLayer& layer = *layers.back();
    note_loaded(source, layer, &rendered);
    if (report.failed || !stack.add(*layer.image, &report))
      return;
  }
  std::unique_ptr<Image> composite = stack.render();
  if (plan.canvas && (composite = place_on_canvas(*composite, *plan.canvas, &report)) == nullptr)
    return;
  lay_out(plan, *canvas->image, layers, &composite, &rendered.layout);
  layers.clear();

  clear_last_output_error();
  if (plan.write_picture) {
    if (!prepare_picture(*composite, plan.writer, plan.output_name, &rendered.output, &report)) {
      rendered.output_error = last_output_error();
      return;
    }
  }
  if (!plan.thumbnail_path.empty()) {
    // Made while the composite is in memory; a picture of no pixels has no thumbnail.
    const std::unique_ptr<Image> thumbnail = make_thumbnail(*composite);
    if (thumbnail != nullptr && !prepare_picture(*thumbnail, format_writer(kThumbnailFormat, {}),
                                                 plan.thumbnail_path, &rendered.thumbnail, &report))
      rendered.output_error = last_output_error();
  }
  // The composite goes to the sheets last, so that they need not read its file again.
  if (plan.write_picture && plan.atlas_frames != nullptr && !report.failed)
    rendered.atlas_frame = plan.atlas_frames->keep(std::move(composite));
}

}  // namespace

RenderedCombination render_combination(const CombinationPlan& plan, const LayerLoader& load) {
  RenderedCombination rendered;
  try {
    render_into(plan, load, rendered);
  } catch (...) {
    rendered.output = PreparedOutput();
    rendered.thumbnail = PreparedOutput();
    rendered.thrown = std::current_exception();
  }
  return rendered;
}

namespace {

// Puts one prepared file in place under `name`; false with the failure line in `report`.
bool commit_file(const std::string& name, PreparedOutput* prepared, Report* report, int* error) {
  if (!prepared->pending())
    return true;
  OutputResult result = commit_output_file(prepared);
  if (result.ok())
    return true;
  *error = result.error;
  report->fail(Stream::err, output_failure_line(name, result, kOutputFolder));
  return false;
}

}  // namespace

bool commit_combination(const CombinationPlan& plan, RenderedCombination* rendered) {
  const bool picture = rendered->output.pending();
  if (!commit_file(plan.output_name, &rendered->output, &rendered->report, &rendered->output_error))
    return false;
  // The size of the file as it now stands on disk, in whatever format it was written.
  struct stat info;
  if (picture && stat_path(plan.output_name, &info, false) == 0 && S_ISREG(info.st_mode))
    rendered->bytes = static_cast<uint64_t>(info.st_size);
  return commit_file(plan.thumbnail_path, &rendered->thumbnail, &rendered->report,
                     &rendered->output_error);
}

void compose_combination(const std::string& output_name, const std::string& part_source,
                         const std::vector<std::string>& defaults, LayerSetCatalogue& catalogue) {
  CombinationPlan plan = plan_combination(output_name, part_source, defaults, catalogue);
  plan.writer.file_type = writer_file_type(output_name);
  RenderedCombination rendered = render_combination(plan, [](const std::string& source) {
    return std::make_shared<const LoadedLayer>(load_layer_result(source, LayerOptions{}));
  });
  if (rendered.thrown != nullptr) {
    print_report(rendered.report);
    std::rethrow_exception(rendered.thrown);
  }
  if (!rendered.report.failed)
    commit_combination(plan, &rendered);
  deliver_report(rendered.report);
}
