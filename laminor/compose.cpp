#include "laminor/compose.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/blend.h"
#include "image/image.h"
#include "laminor/load_layer.h"

namespace {

// The directory that every composite picture is written into.
constexpr char kOutputDirectory[] = "merged";

// One layer to draw over the canvas, with its stacking order.
struct LayerStackEntry {
  uint32_t z;
  std::string source;
};

// The layers to draw over the canvas, in ascending z; entries of equal z in the order added.
using LayerStack = std::vector<LayerStackEntry>;

// True when `name` lies in the output directory: its first component is that directory and no
// ".." component of the rest climbs above it. Components are taken as the kernel sees them
// (either separator; empty and "." components stay where they are).
bool stays_in_output_directory(const std::string& name) {
  const std::vector<std::string> components = split_string(kernel_path(name), "/");
  if (components.front() != kOutputDirectory)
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

// The stack for one combination: the defaults under their z from the first set that holds the
// part (names the set lacks join it with z 0), or all with z 0 and a warning when no set does.
LayerStack stack_layers(const std::string& output_name, const std::string& part_source,
                        const std::vector<std::string>& defaults, LayerSetCatalogue& catalogue) {
  LayerStack stack;
  LayerSet* set = find_layer_set(catalogue, part_source);
  if (set == nullptr)
    fprintf(stderr, "%s: warning: layer set not found, layer order may be wrong.\n",
            output_name.c_str());
  for (const std::string& source : defaults)
    stack.push_back({set != nullptr ? z_of(*set, source) : 0, source});
  std::stable_sort(stack.begin(), stack.end(),
                   [](const LayerStackEntry& a, const LayerStackEntry& b) { return a.z < b.z; });
  return stack;
}

}  // namespace

void compose_combination(const std::string& output_name, const std::string& part_source,
                         const std::vector<std::string>& defaults, LayerSetCatalogue& catalogue) {
  if (!stays_in_output_directory(output_name))
    fatal("%s: output name leads outside %s/\n", output_name.c_str(), kOutputDirectory);

  const LayerStack stack = stack_layers(output_name, part_source, defaults, catalogue);
  std::unique_ptr<Image> canvas = load_layer(part_source);
  // Also when no layer goes over it: a canvas of 0, 1 or 2 bytes per pixel would be written as
  // a broken or miscoloured picture.
  check_composable(*canvas);
  for (const LayerStackEntry& entry : stack) {
    std::unique_ptr<Image> layer = load_layer(entry.source);
    canvas->blend(*layer);
  }
  canvas->save(output_name);
}
