#include "laminor/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/png_encoder.h"
#include "common/code_page.h"
#include "common/dir_search.h"
#include "common/output_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/version.h"
#include "laminor/catalogue.h"
#include "laminor/compose.h"
#include "laminor/freshness.h"
#include "laminor/gallery.h"
#include "laminor/layer_cache.h"
#include "laminor/machine_limits.h"
#include "laminor/options.h"
#include "laminor/render_pipeline.h"
#include "laminor/status_line.h"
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

// How many combinations may wait to be put in place: each holds a descriptor for its picture
// (and one for its thumbnail with the gallery), and each worker may have a few files open
// while it renders.
size_t pipeline_window(unsigned jobs, bool gallery) {
  const uint64_t descriptors = raise_descriptor_limit();
  const uint64_t spare = kSpareDescriptors + 4 * uint64_t{jobs};
  const uint64_t per_combination = gallery ? 2 : 1;
  const uint64_t room = descriptors > spare ? (descriptors - spare) / (2 * per_combination) : 1;
  return static_cast<size_t>(std::clamp<uint64_t>(kWindowPerJob * jobs, 1, room));
}

// The output name without the output folder and the extension, as --only matches it.
std::string selection_name(const std::string& output_name) {
  std::string name = output_name.substr(std::string(kOutputFolder).size() + 1);
  return name.substr(0, name.size() - path_extension(name).size());
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&name](const std::string& pattern) { return wildcard_match(pattern, name); });
}

// Where a composite's thumbnail goes.
std::string thumbnail_path(const std::string& output_name) {
  const size_t folder = std::string(kOutputFolder).size() + 1;
  return output_name.substr(0, folder) + thumbnail_name(output_name.substr(folder));
}

// Which combinations of the walk a run renders (or lists): its shard, --only and --update.
class Selection {
 public:
  Selection(const RunOptions& options, const XmlDocument& definition, FreshnessCheck* freshness)
      : options_(options), freshness_(freshness) {
    if (options.shards <= 1)
      return;
    // Of combinations that share an output name only the last is rendered, by its own shard.
    LayerSetCatalogue no_sets;
    uint64_t position = 0;
    walk_combinations(definition, no_sets,
                      [this, &position](const std::string& output_name, const std::string&,
                                        const std::vector<std::string>&, LayerSetCatalogue&,
                                        const CombinationIds&) {
                        last_position_[output_name] = position++;
                        return true;
                      });
  }

  /// The output name of a combination as the walk names it, in the run's format.
  std::string output_name(const std::string& walk_name) const {
    if (options_.format != OutputFormat::png)
      return walk_name;
    return walk_name.substr(0, walk_name.size() - 4) + ".png";
  }

  /// Whether the combination at `position` of the walk, named `walk_name` and planned as
  /// `plan`, is rendered; with the gallery, `plan` is given its thumbnail, and a picture that is
  /// up to date but lacks its thumbnail is rendered for the thumbnail alone.
  bool selects(uint64_t position, const std::string& walk_name, CombinationPlan* plan) {
    if (options_.shards > 1 && (position % options_.shards != options_.shard - 1 ||
                                last_position_.at(walk_name) != position))
      return false;
    if (!options_.only.empty() && (!plan->stays_in_output_folder ||
                                   !matches_any(options_.only, selection_name(plan->output_name))))
      return false;
    if (options_.gallery && plan->stays_in_output_folder)
      plan->thumbnail_path = thumbnail_path(plan->output_name);
    if (!options_.update || !plan->stays_in_output_folder || !freshness_->up_to_date(*plan))
      return true;
    if (!options_.gallery || std::filesystem::exists(kernel_path(plan->thumbnail_path)))
      return false;
    plan->write_picture = false;
    return true;
  }

 private:
  const RunOptions& options_;
  FreshnessCheck* freshness_;
  std::unordered_map<std::string, uint64_t> last_position_;
};

// How many combinations the walk yields and how many of them `selection` takes, planned on a
// copy of the catalogue so that the run's own planning starts from the document's sets.
struct WalkCensus {
  uint64_t combinations = 0;
  uint64_t selected = 0;
};

WalkCensus take_census(const XmlDocument& definition, LayerSetCatalogue catalogue,
                       Selection& selection) {
  WalkCensus census;
  walk_combinations(definition, catalogue,
                    [&](const std::string& walk_name, const std::string& part_source,
                        const std::vector<std::string>& defaults, LayerSetCatalogue& sets,
                        const CombinationIds&) {
                      CombinationPlan plan = plan_combination(selection.output_name(walk_name),
                                                              part_source, defaults, sets);
                      census.selected += selection.selects(census.combinations, walk_name, &plan);
                      ++census.combinations;
                      return true;
                    });
  return census;
}

// The gallery page of the whole walk: one entry per output name (the last combination of a
// name is the picture that stays), in walk order.
class GalleryPlan {
 public:
  void add(const std::string& output_name, const CombinationIds& ids) {
    const std::string picture = output_name.substr(std::string(kOutputFolder).size() + 1);
    GalleryEntry entry{ids, picture, thumbnail_name(picture)};
    auto [known, added] = index_.emplace(output_name, entries_.size());
    if (added)
      entries_.push_back(std::move(entry));
    else
      entries_[known->second] = std::move(entry);
  }

  // Writes merged/index.html; false after printing the failure line.
  bool write_page() const {
    const std::string page = gallery_page(entries_);
    const std::string path = std::string(kOutputFolder) + "/" + kGalleryPageName;
    const OutputChunk chunks[] = {{page.data(), page.size()}};
    const OutputResult result = write_file_atomically(path, chunks, 0666, kOutputFolder);
    if (result.error == 0)
      return true;
    fputs(output_failure_line(path, result, kOutputFolder).c_str(), stderr);
    return false;
  }

 private:
  std::vector<GalleryEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

std::string size_text(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30))
    return format_string("%.1f GiB", bytes / double(uint64_t{1} << 30));
  if (bytes >= kMib)
    return format_string("%.1f MiB", bytes / double(kMib));
  return format_string("%llu bytes", static_cast<unsigned long long>(bytes));
}

// What a definition that yields no combination must hold, in the narrow code page.
std::string no_combination_line(const std::string& definition_path) {
  return format_string(
      "laminor: %s holds no combination: it needs meta elements of class %s (character), %s "
      "(size), %s (pose), %s (outfit) and %s (hairstyle), nested in that order, with part groups "
      "and parts under each hairstyle\n",
      definition_path.c_str(), utf8_to_narrow("人物", '?').c_str(),
      utf8_to_narrow("サイズ", '?').c_str(), utf8_to_narrow("ポーズ", '?').c_str(),
      utf8_to_narrow("服装", '?').c_str(), utf8_to_narrow("髪型", '?').c_str());
}

int run(const RunOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& definition_path = options.documents[0];
  const std::string& layer_list_path = options.documents[1];

  // The definition document is loaded first, so that when both are broken only it is reported.
  // Destruction runs in reverse: the catalogue, the layer list, then the definition.
  const XmlDocument definition(definition_path);
  const XmlDocument layer_list(layer_list_path);
  LayerSetCatalogue catalogue = build_catalogue(layer_list);
  if (!options.list)
    make_directories(std::string(kOutputFolder) + "/");
  if (options.gallery && !options.list)
    make_directories(std::string(kOutputFolder) + "/" + kThumbnailFolder + "/");

  const bool terminal = StatusLine::smart_terminal() && !options.quiet && !options.list;
  StatusLine status(!options.list && (options.progress || terminal));

  const unsigned jobs = options.jobs > 0 ? options.jobs : usable_cpus();
  DirectoryListings listings;
  LayerOptions layer_options;
  layer_options.listings = &listings;
  layer_options.straight_alpha = options.straight_alpha;
  LayerCache cache(layer_options, cache_budget(options));
  FreshnessCheck freshness(options.documents, &listings);
  Selection selection(options, definition, &freshness);
  WalkCensus census;
  if (status.shown() || terminal)
    census = take_census(definition, catalogue, selection);

  uint64_t written = 0, bytes = 0;
  GalleryPlan gallery;
  PipelineHooks hooks;
  hooks.keep_going = options.keep_going;
  hooks.print = [&status](const Report& report) { status.print(report); };
  hooks.finished = [&](const CombinationPlan& plan, const RenderedCombination& rendered) {
    if (!rendered.report.failed) {
      ++written;
      bytes += rendered.bytes;
    }
    status.advance(census.selected, plan.output_name);
  };
  RenderPipeline pipeline(options.list ? 1 : jobs, pipeline_window(jobs, options.gallery), cache, layer_options,
                          hooks);

  // Every combination is planned, in walk order, whatever is rendered: the additions that
  // planning makes to the layer sets are those of a whole run.
  uint64_t position = 0;
  bool ok = true;
  walk_combinations(definition, catalogue,
                    [&](const std::string& walk_name, const std::string& part_source,
                        const std::vector<std::string>& defaults, LayerSetCatalogue& sets,
                        const CombinationIds& ids) {
                      CombinationPlan plan = plan_combination(selection.output_name(walk_name),
                                                              part_source, defaults, sets);
                      if (options.gallery && plan.stays_in_output_folder)
                        gallery.add(plan.output_name, ids);
                      if (!selection.selects(position++, walk_name, &plan))
                        return true;
                      if (options.list) {
                        printf("%s\n", plan.output_name.c_str());
                        return true;
                      }
                      ok = pipeline.add(std::move(plan));
                      return ok;
                    });
  if (ok)
    ok = pipeline.finish();
  status.clear();
  if (ok && options.gallery && !options.list)
    ok = gallery.write_page();
  if (options.keep_going && pipeline.failures() > 0) {
    fprintf(stderr, "laminor: %llu of %llu pictures failed\n",
            static_cast<unsigned long long>(pipeline.failures()),
            static_cast<unsigned long long>(pipeline.failures() + written));
  }
  if (terminal && ok && pipeline.failures() == 0) {
    if (census.combinations == 0) {
      fputs(no_combination_line(definition_path).c_str(), stderr);
    } else {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fprintf(stderr, "laminor: %llu pictures written, %s, in %.1f s\n",
              static_cast<unsigned long long>(written), size_text(bytes).c_str(), seconds);
    }
  }
  return ok && pipeline.failures() == 0 ? 0 : -1;
}

}  // namespace

int run_driver(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName;
  const ParsedCommandLine command_line = parse_command_line(arguments);
  if (!command_line.usable) {
    fputs(kBanner, stderr);
    fprintf(stderr, kUsage, program);
    if (!command_line.problem.empty())
      fprintf(stderr, "%s: %s\n", program, command_line.problem.c_str());
    return -1;
  }
  const RunOptions& options = command_line.options;
  if (options.code_page)
    set_code_page(*options.code_page);
  set_png_compression(options.png_level);
  if (options.help) {
    fputs(help_text(program).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    printf("laminor %s\n", kLaminorVersion);
    return 0;
  }
  return run(options);
}
