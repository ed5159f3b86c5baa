#include "laminor/driver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/dir_search.h"
#include "common/paths.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "common/version.h"
#include "laminor/atlas.h"
#include "laminor/catalogue.h"
#include "laminor/census.h"
#include "laminor/check.h"
#include "laminor/compose.h"
#include "laminor/definition_model.h"
#include "laminor/freshness.h"
#include "laminor/gallery.h"
#include "laminor/gallery_plan.h"
#include "laminor/layer_cache.h"
#include "laminor/layer_probe.h"
#include "laminor/layered_plan.h"
#include "laminor/machine_limits.h"
#include "laminor/manifest.h"
#include "laminor/memory_budget.h"
#include "laminor/options.h"
#include "laminor/own_output.h"
#include "laminor/pose_canvas.h"
#include "laminor/progress_text.h"
#include "laminor/render_pipeline.h"
#include "laminor/run_hints.h"
#include "laminor/run_limits.h"
#include "laminor/selection.h"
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

// The hint, on a terminal only, that the system started fewer workers than the run asked for.
void note_workers(unsigned asked, unsigned started, StatusLine* status) {
  if (asked <= 1 || started >= asked)
    return;
  Report report;
  report.hint(
      format_string("laminor: the system allows %u of %u worker threads; rendering with %s\n",
                    started, asked, started == 0 ? "the main thread" : "those"));
  status->print(report);
}

// Renders with the run's cache; a combination that reads the run's own output loads its
// layers afresh and keeps none, since its pictures may have been written since they were kept.
RenderStep cached_renderer(LayerCache& cache, const LayerOptions& options) {
  LayerOptions fresh = options;
  fresh.listings = nullptr;
  return [&cache, fresh](const CombinationPlan& plan) {
    if (!plan.reads_own_output)
      return render_combination(plan,
                                [&cache](const std::string& source) { return cache.get(source); });
    return render_combination(plan, [&fresh](const std::string& source) {
      return std::make_shared<const LoadedLayer>(load_layer_result(source, fresh));
    });
  };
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

// The two documents and the catalogue. The definition document is loaded first, so that when
// both are broken only it is reported; destruction runs in reverse: the catalogue, the layer
// list, then the definition.
struct RunDocuments {
  explicit RunDocuments(const RunOptions& options)
      : definition(options.documents[0]),
        layer_list(options.documents[1]),
        catalogue(build_catalogue(layer_list)) {}

  const XmlDocument definition;
  const XmlDocument layer_list;
  LayerSetCatalogue catalogue;
};

// Makes merged/ (and its thumbnail folder with the gallery) unless the run only lists; every
// error is ignored, as the designed run does.
bool make_output_folders(const RunOptions& options) {
  if (options.list)
    return false;
  make_directories(std::string(kOutputFolder) + "/");
  if (options.gallery)
    make_directories(std::string(kOutputFolder) + "/" + kThumbnailFolder + "/");
  return true;
}

// Whether the run gathers hints for a person: standard error is a terminal, and the run neither
// only lists nor was asked to be quiet.
bool hints_shown(const RunOptions& options) {
  return is_terminal(STDERR_FILENO) && !options.quiet && !options.list;
}

// The layers hold straight colour when the command line says so or the definition document's
// root does (the command line wins: nothing on it asks for premultiplied colour).
LayerOptions layer_options(const RunOptions& options, const XmlDocument& definition,
                           DirectoryListings* listings) {
  LayerOptions layer_options;
  layer_options.listings = listings;
  layer_options.straight_alpha = options.straight_alpha || declares_straight_alpha(definition);
  layer_options.count_alpha = hints_shown(options);
  return layer_options;
}

// The line a failed combination ended with, or empty when it did not fail.
std::string failure_line(const Report& report) {
  return report.failed && !report.lines.empty() ? report.lines.back().text : std::string();
}

// Flushes standard output after --list, --help or --version: a write that failed there (the
// errno `failed_write`, or one the flush meets) is reported, and the run fails.
bool standard_output_finished(int failed_write = 0) {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout) && failed_write == 0)
    return true;
  const int error = failed_write != 0 ? failed_write : errno != 0 ? errno : EIO;
  fprintf(stderr, "Could not write standard output (%s)\n", strerror(error));
  return false;
}

// One run of laminor over its documents: plan every combination in walk order, render the
// selected ones on the workers (or list them), then write the gallery page and say how it went.
class Run {
 public:
  explicit Run(const RunOptions& options)
      : options_(options),
        documents_(options),
        catalogue_(documents_.catalogue),
        folders_made_(make_output_folders(options)),
        terminal_(StatusLine::smart_terminal() && !options.quiet && !options.list),
        progress_(!options.list && (options.progress || terminal_)),
        jobs_(options.jobs > 0 ? options.jobs : usable_cpus()),
        layer_options_(layer_options(options, documents_.definition, &listings_)),
        probes_(layer_options_),
        cache_(layer_options_, cache_budget(options), &probes_),
        budget_(canvas_budget(options)),
        freshness_(options, &listings_),
        selection_(options, documents_.definition, &freshness_),
        census_(progress_ || terminal_
                    ? take_census(documents_.definition, catalogue_, selection_, options.format)
                    : WalkCensus{}),
        status_(progress_, census_.selected),
        hints_(hints_shown(options), options.documents) {
    hints_.read_definition(documents_.definition);
  }

  // Walks, renders and reports; the run's exit status.
  int execute() {
    start_manifest();
    const unsigned jobs = options_.list ? 1 : jobs_;
    RenderPipeline pipeline(jobs, run_window(jobs_, options_.gallery),
                            budgeted_render_step(&budget_, cached_renderer(cache_, layer_options_)),
                            pipeline_hooks());
    note_workers(jobs, pipeline.workers(), &status_);
    status_.print(freshness_.log_report());
    bool ok = walk(&pipeline) && pipeline.finish();
    status_.clear();
    finish_build_log();
    if (options_.list && !standard_output_finished(output_error_))
      return -1;
    if (ok && options_.gallery && folders_made_)
      ok = write_gallery_page();
    if (ok && manifest_ != nullptr && folders_made_)
      ok = write_manifest();
    if (atlases_ != nullptr)
      ok = finish_atlases(ok);
    const uint64_t failures = pipeline.failures();
    if (options_.keep_going && failures > 0) {
      fprintf(stderr, "laminor: %llu of %llu pictures failed\n",
              static_cast<unsigned long long>(failures),
              static_cast<unsigned long long>(failures + written_));
    }
    if (terminal_ && ok && failures == 0)
      print_summary();
    print_report(hints_.closing());
    return ok && failures == 0 ? 0 : -1;
  }

 private:
  PipelineHooks pipeline_hooks() {
    PipelineHooks hooks;
    hooks.keep_going = options_.keep_going;
    hooks.print = [this](const Report& report) { status_.print(hints_.collapse(report)); };
    hooks.finished = [this](const CombinationPlan& plan, const RenderedCombination& rendered) {
      if (options_.gallery)
        gallery_.note_outcome(plan.output_name, failure_line(rendered.report));
      if (!rendered.report.failed && plan.write_picture) {
        ++written_;
        bytes_ += rendered.bytes;
        freshness_.picture_written(plan);
      }
      if (manifest_ != nullptr)
        note_in_manifest(plan, rendered);
      status_.print(hints_.finished(rendered));
      if (atlases_ != nullptr)
        note_in_atlas(rendered);
      status_.advance(plan.output_name);
    };
    return hooks;
  }

  // With --manifest, the manifest this run replaces, whose entries stand for the pictures that
  // --update or --only leave as they are.
  void start_manifest() {
    if (manifest_ == nullptr || (!options_.update && options_.only.empty()))
      return;
    Report report;
    manifest_->read_previous(
        std::string(kOutputFolder) + "/" + manifest_file_name(options_.shard, options_.shards),
        &report);
    print_report(report);
  }

  // The manifest entry of a combination that is put in place or has failed, in walk order.
  void note_in_manifest(const CombinationPlan& plan, const RenderedCombination& rendered) {
    const ManifestPending pending = std::move(manifest_pending_.front());
    manifest_pending_.pop_front();
    Report report;
    if (rendered.report.failed)
      manifest_->add_failed(pending.position, pending.combination, plan, rendered.report, &report);
    else if (plan.write_picture)
      manifest_->add_written(pending.position, pending.combination, plan, rendered, &report);
    else
      manifest_->carry_over(pending.position, plan.output_name);
    status_.print(report);
  }

  // With --atlas: the outcome of a combination in the pipeline, in walk order; a pose whose
  // pictures are all in place is packed.
  void note_in_atlas(const RenderedCombination& rendered) {
    Report report;
    atlases_->committed(!rendered.report.failed, rendered.layout.left, rendered.layout.top,
                        rendered.atlas_frame, &report);
    status_.print(report);
  }

  // With --atlas: a combination the run leaves as it is, whose picture goes into the sheets as
  // it stands. Where it lies in layer space follows from its layers, unless it was trimmed.
  void note_unrendered_in_atlas(const WalkedCombination& combination, const CombinationPlan& plan) {
    std::optional<std::pair<int64_t, int64_t>> place;
    const std::optional<LayerBox> box =
        plan.canvas ? plan.canvas : combination_box(combination, probed_layer_box_probe(probes_));
    if (box && !options_.trim)
      place = std::make_pair(box->left, box->top);
    // A trimmed picture lies where the manifest it was written with says.
    if (options_.trim && manifest_ != nullptr)
      place = manifest_->previous_place(plan.output_name);
    Report report;
    atlases_->walked(combination.ids, plan.output_name, false, place, &report);
    status_.print(report);
  }

  // Packs the poses still to pack once the walk went through; waits for the one being packed.
  bool finish_atlases(bool ok) {
    Report report;
    ok = atlases_->finish(ok, &report) && ok;
    print_report(report);
    return ok;
  }

  bool write_manifest() {
    Report report;
    const bool written = manifest_->write(&report);
    print_report(report);
    return written;
  }

  // Every combination is planned, in walk order, whatever is rendered: the additions that
  // planning makes to the layer sets are those of a whole run. False once one has failed.
  bool walk(RenderPipeline* pipeline) {
    OwnOutputCheck own_output;
    uint64_t position = 0;
    bool ok = true;
    walk_combinations(documents_.definition, [&](const WalkedCombination& combination) {
      ok = take(combination, position++, pipeline, &own_output);
      return ok;
    });
    return ok;
  }

  // Plans one combination and, when it is selected, lists it or hands it to the pipeline.
  bool take(const WalkedCombination& combination, uint64_t position, RenderPipeline* pipeline,
            OwnOutputCheck* own_output) {
    CombinationPlan plan =
        plan_walked_combination(output_name(combination, options_.format), combination, catalogue_);
    plan.writer = format_writer(options_.format, options_.format_settings);
    if (options_.gallery && plan.stays_in_output_folder)
      gallery_.add(combination, plan.output_name);
    plan.trim = options_.trim;
    if (options_.pose_canvas)
      plan.canvas = canvases_.canvas_of(combination.ids);
    plan.reads_own_output = own_output->reads_own_output(plan);
    bool up_to_date = false;
    const Wanted wanted = selection_.wanted(position, combination, plan, &up_to_date);
    up_to_date_ += up_to_date ? 1 : 0;
    if (wanted == Wanted::nothing) {
      if (atlases_ != nullptr && plan.stays_in_output_folder)
        note_unrendered_in_atlas(combination, plan);
      if (manifest_ != nullptr && plan.stays_in_output_folder &&
          selection_.in_own_shard(position, combination))
        manifest_->carry_over(position, plan.output_name);
      return true;
    }
    selection_.mark(wanted, &plan);
    // A name that leads outside is not listed: it goes to the pipeline, which refuses it and
    // ends the listing where a run would end.
    if (options_.list && plan.stays_in_output_folder)
      return list_name(plan.output_name);
    if (manifest_ != nullptr)
      manifest_pending_.push_back({position, combination});
    plan.walk_position = position;
    // With workers, the bytes a combination holds are granted before it renders; one with
    // none, or reading the run's own output, is rendered alone.
    if (jobs_ > 1 && !plan.reads_own_output)
      plan.render_bytes = render_bytes(plan, &probes_);
    hints_.planned(combination, plan);
    if (atlases_ != nullptr && plan.stays_in_output_folder) {
      plan.atlas_frames = atlases_->frame_hold();
      Report report;
      atlases_->walked(combination.ids, plan.output_name, true, std::nullopt, &report);
      status_.print(report);
    }
    return pipeline->add(std::move(plan));
  }

  // Prints one name of --list; false once standard output cannot be written.
  bool list_name(const std::string& name) {
    const std::string shown = list_terminal_ ? terminal_text(name) : name;
    const char end = options_.null_terminated ? '\0' : '\n';
    if (fwrite(shown.data(), 1, shown.size(), stdout) != shown.size() ||
        fputc(end, stdout) == EOF) {
      output_error_ = errno;
      return false;
    }
    ++written_;
    return true;
  }

  bool write_gallery_page() {
    Report report;
    const bool written = gallery_.write_page(&report);
    print_report(report);
    return written;
  }

  // With --update, the build log is rewritten compacted, whatever became of the run.
  void finish_build_log() {
    Report report;
    freshness_.finish(&report);
    print_report(report);
  }

  void print_summary() const {
    if (census_.combinations == 0) {
      fputs(terminal_text(no_combination_line(options_.documents[0]), "\n").c_str(), stderr);
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    fprintf(stderr, "laminor: %llu pictures written, %llu up to date, %s, in %.1f s\n",
            static_cast<unsigned long long>(written_), static_cast<unsigned long long>(up_to_date_),
            size_text(bytes_).c_str(), seconds);
  }

  const RunOptions& options_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  RunDocuments documents_;
  LayerSetCatalogue& catalogue_;
  // The catalogue is complete before the output folder is made.
  const bool folders_made_;
  const bool terminal_;
  const bool progress_;
  // --list writes to a terminal: names are shown through terminal_text.
  const bool list_terminal_ = options_.list && is_terminal(STDOUT_FILENO);
  int output_error_ = 0;  // the errno of a failed write of a listed name
  const unsigned jobs_;
  DirectoryListings listings_;
  const LayerOptions layer_options_;
  // Beside the cache: what each layer's files say before its picture is decoded.
  LayerProbes probes_;
  LayerCache cache_;
  MemoryBudget budget_;
  FreshnessCheck freshness_;
  Selection selection_;
  const WalkCensus census_;
  // With --canvas=pose: every pose's canvas, from the layers as the whole definition uses them.
  const PoseCanvases canvases_ =
      options_.pose_canvas && !options_.list
          ? PoseCanvases(documents_.definition, probed_layer_box_probe(probes_))
          : PoseCanvases();
  StatusLine status_;
  RunHints hints_;
  GalleryPlan gallery_{options_.shard, options_.shards};
  // With --manifest (and not --list): the manifest, and the combinations handed to the
  // pipeline whose entries are still to come, in walk order.
  std::unique_ptr<ManifestBuilder> manifest_ =
      options_.manifest && !options_.list
          ? std::make_unique<ManifestBuilder>(options_.shard, options_.shards)
          : nullptr;
  struct ManifestPending {
    uint64_t position;
    WalkedCombination combination;
  };
  std::deque<ManifestPending> manifest_pending_;
  // With --atlas (and not --list): the pictures of each pose, packed once the pose is done.
  std::unique_ptr<PoseAtlases> atlases_ =
      options_.atlas_size > 0 && !options_.list
          ? std::make_unique<PoseAtlases>(AtlasOptions{
                options_.atlas_size, options_.format_settings, jobs_, held_frame_budget(options_)})
          : nullptr;
  uint64_t written_ = 0;
  uint64_t up_to_date_ = 0;
  uint64_t bytes_ = 0;
};

int run(const RunOptions& options) {
  return Run(options).execute();
}

// --merge-manifests: joins the shards' manifests, checked against the definition's walk.
int merge(const RunOptions& options) {
  const XmlDocument definition(options.documents[0]);
  Report report;
  const bool merged = merge_manifests(options.merge_manifests, definition, &report);
  print_report(report);
  return merged ? 0 : -1;
}

}  // namespace

int run_driver(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName;
  const ParsedCommandLine command_line = parse_command_line(arguments);
  if (!command_line.usable) {
    Report usage;
    usage.note(Stream::err, kBanner);
    usage.note(Stream::err, format_string(kUsage, program));
    if (!command_line.problem.empty())
      usage.note(Stream::err, format_string("%s: %s\n", program, command_line.problem.c_str()));
    print_report(usage);
    return -1;
  }
  const RunOptions& options = command_line.options;
  if (options.code_page)
    set_code_page(*options.code_page);
  if (options.help) {
    fputs(help_text(program).c_str(), stdout);
    return standard_output_finished() ? 0 : -1;
  }
  if (options.version) {
    printf("laminor %s\n", kLaminorVersion);
    return standard_output_finished() ? 0 : -1;
  }
  if (options.check)
    return run_check(options);
  if (options.merge_manifests > 0)
    return merge(options);
  return run(options);
}
