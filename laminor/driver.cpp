#include "laminor/driver.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/dir_search.h"
#include "common/paths.h"
#include "laminor/catalogue.h"
#include "laminor/compose.h"
#include "laminor/layer_cache.h"
#include "laminor/machine_limits.h"
#include "laminor/options.h"
#include "laminor/render_pipeline.h"
#include "laminor/walk.h"
#include "xml/xml_document.h"

namespace {

constexpr char kBanner[] =
    "laminor: composites layered character artwork into one BMP picture per combination in "
    "merged/\n";
constexpr char kUsage[] = "usage: %s <bs_define.xml> <bs_layer_files.xml>\n";

// Shown when the program was started without even its own name.
constexpr char kProgramName[] = "laminor";

// The layer cache's default budget: the smaller of this and a quarter of the memory the
// process may use.
constexpr uint64_t kDefaultCacheBytes = uint64_t{1} << 30;
constexpr uint64_t kMib = uint64_t{1} << 20;

// Combinations planned ahead of the one being committed, per worker.
constexpr size_t kWindowPerJob = 4;
// Descriptors kept free for everything but the pictures waiting to be put in place.
constexpr uint64_t kSpareDescriptors = 64;

uint64_t cache_budget(const RunOptions& options) {
  if (options.cache_mib > 0)
    return options.cache_mib * kMib;
  return std::min(kDefaultCacheBytes, usable_memory() / 4);
}

// How many combinations may wait to be put in place: each holds one descriptor, and each
// worker may have a few files open while it renders.
size_t pipeline_window(unsigned jobs) {
  const uint64_t descriptors = raise_descriptor_limit();
  const uint64_t spare = kSpareDescriptors + 4 * uint64_t{jobs};
  const uint64_t room = descriptors > spare ? (descriptors - spare) / 2 : 1;
  return static_cast<size_t>(std::clamp<uint64_t>(kWindowPerJob * jobs, 1, room));
}

}  // namespace

int run_driver(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const ParsedCommandLine command_line = parse_command_line(arguments);
  if (!command_line.usable) {
    fputs(kBanner, stderr);
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName;
    fprintf(stderr, kUsage, program);
    if (!command_line.problem.empty())
      fprintf(stderr, "%s: %s\n", program, command_line.problem.c_str());
    return -1;
  }
  const RunOptions& options = command_line.options;
  const std::string definition_path = options.documents[0];
  const std::string layer_list_path = options.documents[1];

  // The definition document is loaded first, so that when both are broken only it is reported.
  // Destruction runs in reverse: the catalogue, the layer list, then the definition.
  const XmlDocument definition(definition_path);
  const XmlDocument layer_list(layer_list_path);
  LayerSetCatalogue catalogue = build_catalogue(layer_list);
  make_directories(std::string(kOutputFolder) + "/");

  const unsigned jobs = options.jobs > 0 ? options.jobs : usable_cpus();
  DirectoryListings listings;
  LayerOptions layer_options;
  layer_options.listings = &listings;
  LayerCache cache(layer_options, cache_budget(options));
  RenderPipeline pipeline(jobs, pipeline_window(jobs), cache, layer_options);
  bool ok = true;
  walk_combinations(definition, catalogue,
                    [&](const std::string& output_name, const std::string& part_source,
                        const std::vector<std::string>& defaults, LayerSetCatalogue& sets) {
                      ok = pipeline.add(plan_combination(output_name, part_source, defaults, sets));
                      return ok;
                    });
  if (ok)
    ok = pipeline.finish();
  return ok ? 0 : -1;
}
