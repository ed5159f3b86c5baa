#include "laminor/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/confined_path.h"
#include "common/dir_search.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/temporary_name.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "common/version.h"
#include "general/program_entry.h"
#include "laminor/check/check.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/definition_model.h"
#include "laminor/documents/walk.h"
#include "laminor/models/combination_count.h"
#include "laminor/models/document_model.h"
#include "laminor/outputs/atlas.h"
#include "laminor/outputs/gallery.h"
#include "laminor/outputs/gallery_plan.h"
#include "laminor/outputs/manifest.h"
#include "laminor/outputs/run_hints.h"
#include "laminor/outputs/run_outputs.h"
#include "laminor/plan/census.h"
#include "laminor/plan/freshness.h"
#include "laminor/plan/run_plan.h"
#include "laminor/plan/run_sinks.h"
#include "laminor/plan/selection.h"
#include "laminor/render/compose.h"
#include "laminor/render/layer_cache.h"
#include "laminor/render/layer_probe.h"
#include "laminor/render/memory_budget.h"
#include "laminor/render/own_output.h"
#include "laminor/render/pose_canvas.h"
#include "laminor/render/render_pipeline.h"
#include "laminor/run/machine_limits.h"
#include "laminor/run/options.h"
#include "laminor/run/progress_text.h"
#include "laminor/run/run_limits.h"
#include "laminor/run/status_line.h"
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
  // Every output goes into the folder made now, even if its name is made to lead elsewhere
  // while the run goes on.
  pin_confining_folder(kOutputFolder);
  // The hidden temporary files of a run that was killed go now, as the first file put in place
  // would remove them, so that a run that puts nothing there (an update with nothing to do)
  // leaves none behind either.
  const UniqueFd folder(
      open(kernel_path(kOutputFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid())
    remove_leftovers_once(folder.get());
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

// Whether a run plans the whole walk before it renders: to select (each file at its last
// combination), to count for the progress line, to find every pose's canvas, or to write a
// manifest (whose entries are kept per combination anyway). Otherwise it renders as it walks.
bool plans_first(const RunOptions& options, bool counts) {
  return options.shards > 1 || !options.only.empty() || options.update || options.list ||
         options.pose_canvas || options.manifest || counts;
}

// The line that refuses a run keeping state for each combination (one that plans first, or
// counts for a progress line) of a definition that makes more than --max-combinations; empty
// for any other run, which renders as it walks whatever the definition's size.
std::string state_refusal(const RunOptions& options, const XmlDocument& definition) {
  const bool counts =
      !options.list && (options.progress || (StatusLine::smart_terminal() && !options.quiet));
  if (!plans_first(options, counts))
    return "";
  return combination_refusal(definition, options.documents[0], options.max_combinations);
}

// One run of laminor over its documents: plan every combination in walk order, render the
// selected ones on the workers (or list them), and hand every combination, in walk order, to
// the run's outputs (the sinks), which then write the page, the manifest and the log.
class Run {
 public:
  explicit Run(const RunOptions& options)
      : options_(options),
        documents_(options),
        catalogue_(documents_.catalogue),
        refusal_(state_refusal(options, documents_.definition)),
        folders_made_(refusal_.empty() && make_output_folders(options)),
        terminal_(StatusLine::smart_terminal() && !options.quiet && !options.list),
        progress_(!options.list && (options.progress || terminal_)),
        jobs_(run_jobs(options.jobs > 0 ? options.jobs : usable_cpus())),
        shares_(run_descriptor_shares(jobs_, options.gallery, LayerProbes::kKeptFiles)),
        layer_options_(layer_options(options, documents_.definition, &listings_)),
        probes_(layer_options_, shares_.kept_files),
        cache_(layer_options_, cache_budget(options), &probes_),
        budget_(render_budget(options)),
        freshness_(options, &listings_),
        selection_(options, &freshness_,
                   [this](const CombinationPlan& plan) { return carried(plan); }),
        plans_first_(plans_first(options, progress_ || terminal_)),
        hints_(hints_shown(options), options.documents) {
    hints_.read_definition(documents_.definition);
    freshness_.set_layers_straight(layer_options_.straight_alpha);
    if (options.keep_going && !options.quiet && !options.list)
      hints_.tell_failures_everywhere();
  }

  // Walks, renders and reports; the run's exit status.
  int execute() {
    if (!refusal_.empty()) {
      Report refused;
      refused.fail(Stream::err, refusal_);
      print_report(refused);
      return -1;
    }
    read_previous_manifest();
    if (plans_first_)
      plan_everything();
    status_.emplace(progress_, census_.selected);
    start_sinks();
    const unsigned jobs = options_.list ? 1 : jobs_;
    RenderPipeline pipeline(jobs, shares_.window,
                            budgeted_render_step(&budget_, cached_renderer(cache_, layer_options_)),
                            pipeline_hooks());
    pipeline_ = &pipeline;
    note_workers(jobs, pipeline.workers(), &*status_);
    status_->print(freshness_.log_report());
    bool ok =
        (plans_first_ ? hand_everything(&pipeline) : walk_and_hand(&pipeline)) && pipeline.finish();
    ok = stream_->finish(!ok) && ok;
    pipeline_ = nullptr;
    if (options_.list && !standard_output_finished(output_error_))
      return -1;
    const uint64_t failures = pipeline.failures();
    const uint64_t written = options_.list ? listed_ : progress_sink_->written();
    if (options_.keep_going && failures > 0) {
      fprintf(stderr, "laminor: %llu of %llu pictures failed\n",
              static_cast<unsigned long long>(failures),
              static_cast<unsigned long long>(failures + written));
    }
    if ((terminal_ || options_.progress) && !options_.list && ok && failures == 0)
      print_summary(written);
    print_report(hints_.closing());
    // With --strict, what the check finds of the combinations the run selected, in its form:
    // a run that wrote everything but met a problem ends with status 1.
    const bool met = options_.strict && !options_.list && run_check(options_, stderr) != 0;
    if (!ok || failures > 0)
      return -1;
    return met ? 1 : 0;
  }

 private:
  PipelineHooks pipeline_hooks() {
    PipelineHooks hooks;
    hooks.keep_going = options_.keep_going;
    hooks.reached = [this](uint64_t position) { return stream_->pass_up_to(position); };
    hooks.print = [this](const Report& report) { status_->print(hints_.collapse(report)); };
    hooks.finished = [this](const CombinationPlan& plan, const RenderedCombination& rendered) {
      return stream_->committed(plan, rendered);
    };
    return hooks;
  }

  // The outputs that follow the commit stream, in the order they hear of each combination.
  void start_sinks() {
    std::vector<RunSink*> sinks;
    if (!options_.list) {
      if (options_.gallery)
        sinks.push_back(&gallery_.emplace(options_.shard, options_.shards));
      if (options_.manifest)
        sinks.push_back(&manifest_sink_.emplace(&*previous_manifest_, [this](const Committed& c) {
          return selection_.in_own_shard(*c.entry, c.position);
        }));
      sinks.push_back(&hints_sink_);
      if (options_.atlas_size > 0)
        sinks.push_back(&atlases_.emplace(
            AtlasOptions{options_.atlas_size, options_.format_settings, jobs_,
                         held_frame_budget(options_), shares_.readers, held_frame_budget(options_)},
            [this](const Committed& c) { return unrendered_place(c); }, room()));
      sinks.push_back(&progress_sink_.emplace(&freshness_, &*status_, room()));
    }
    stream_.emplace(
        &plan_, std::move(sinks), [this](const Report& report) { status_->print(report); },
        [this](uint64_t position) { return prepared(position); }, options_.keep_going);
  }

  // Where a sink that meets a full disk asks the pipeline for the space of the renders ahead.
  MakeRoom room() {
    return [this] { return pipeline_ != nullptr && pipeline_->make_room(); };
  }

  // With --manifest (or the sheets of trimmed pictures, which it places): the manifest this run
  // replaces, whose entries stand for the pictures that --update or --only leave as they are.
  void read_previous_manifest() {
    if (options_.list || (!options_.manifest && !(options_.atlas_size > 0 && options_.trim)))
      return;
    previous_manifest_.emplace(options_.shard, options_.shards);
    if (!options_.update && options_.only.empty())
      return;
    Report report;
    previous_manifest_->read_previous(
        std::string(kOutputFolder) + "/" + manifest_file_name(options_.shard, options_.shards),
        &report);
    print_report(report);
  }

  // Whether the outputs keep what they hold of a picture that --update leaves as it is: its
  // manifest entry, and with trimmed sheets its place, both from the previous manifest. One
  // they would lose is rendered again.
  bool carried(const CombinationPlan& plan) const {
    if (!plan.stays_in_output_folder || !previous_manifest_)
      return true;
    if (options_.manifest && !previous_manifest_->carries(plan.output_name))
      return false;
    return !(options_.atlas_size > 0 && options_.trim &&
             !previous_manifest_->previous_place(plan.output_name));
  }

  // With --atlas: where a picture the run leaves as it is lies in layer space. That follows
  // from its layers, unless it was trimmed: then the manifest it was written with says.
  std::optional<std::pair<int64_t, int64_t>> unrendered_place(const Committed& committed) {
    if (options_.trim)
      return previous_manifest_ ? previous_manifest_->previous_place(committed.plan->output_name)
                                : std::nullopt;
    const std::optional<LayerBox> box =
        committed.plan->canvas
            ? committed.plan->canvas
            : combination_box(*committed.combination, probed_layer_box_probe(probes_));
    if (!box)
      return std::nullopt;
    return std::make_pair(box->left, box->top);
  }

  // The plan of the combination at `position` with the run's options: its writer, its trim and
  // its pose's canvas.
  CombinationPlan prepared(uint64_t position) const {
    CombinationPlan plan = plan_.plan(position);
    plan.writer = format_writer(options_.format, options_.format_settings);
    plan.trim = options_.trim;
    if (options_.pose_canvas)
      plan.canvas = canvases_.canvas_of(plan_.look(plan_.entry(position)).ids);
    return plan;
  }

  // Plans the whole walk once: every combination, the last of each file, every pose's canvas,
  // what the run wants of each, and the census.
  void plan_everything() {
    OwnOutputCheck own_output;
    plan_walk(documents_.definition, catalogue_, &own_output, &plan_);
    if (selection_.selects())
      plan_.mark_last_of_files();
    if (options_.pose_canvas && !options_.list) {
      const LayerBoxProbe probe = probed_layer_box_probe(probes_);
      for (uint64_t position = plan_.begin(); position < plan_.end(); ++position)
        canvases_.add(plan_.look(plan_.entry(position)).ids,
                      combination_box(plan_.combination(position), probe));
    }
    for (uint64_t position = plan_.begin(); position < plan_.end(); ++position)
      decide(position);
    census_ = take_census(plan_);
  }

  // What the run wants of the combination at `position`.
  void decide(uint64_t position) {
    PlanEntry& entry = plan_.entry(position);
    bool up_to_date = false;
    entry.wanted = selection_.wanted(entry, position, plan_.combination(position),
                                     prepared(position), &up_to_date);
    entry.set(PlanEntry::up_to_date, up_to_date);
    up_to_date_ += up_to_date ? 1 : 0;
  }

  bool hand_everything(RenderPipeline* pipeline) {
    for (uint64_t position = plan_.begin(); position < plan_.end(); ++position) {
      if (!hand(position, pipeline))
        return false;
    }
    return true;
  }

  // Renders as it walks: each combination is handed over once the next one is planned, when it
  // is known whether it was the last of its pose; what the stream is done with is dropped.
  bool walk_and_hand(RenderPipeline* pipeline) {
    OwnOutputCheck own_output;
    bool ok = true;
    plan_walk(documents_.definition, catalogue_, &own_output, &plan_, [&](uint64_t position) {
      if (position > plan_.begin()) {
        decide(position - 1);
        ok = hand(position - 1, pipeline);
      }
      plan_.drop_before(std::min(stream_->next(), position));
      return ok;
    });
    if (ok && plan_.walk_over() && plan_.end() > plan_.begin()) {
      decide(plan_.end() - 1);
      ok = hand(plan_.end() - 1, pipeline);
    }
    return ok;
  }

  // Lists the combination at `position` or hands it to the pipeline, when the run wants it.
  bool hand(uint64_t position, RenderPipeline* pipeline) {
    PlanEntry& entry = plan_.entry(position);
    if (entry.wanted == Wanted::nothing)
      return true;
    CombinationPlan plan = prepared(position);
    selection_.mark(entry.wanted, &plan);
    // A name that leads outside is not listed: it goes to the pipeline, which refuses it and
    // ends the listing where a run would end.
    if (options_.list && plan.stays_in_output_folder)
      return list_name(plan.output_name);
    entry.set(PlanEntry::handed);
    // With workers, the bytes a combination holds are granted before it renders; one with
    // none, or reading the run's own output, is rendered alone.
    if (jobs_ > 1 && !plan.reads_own_output)
      plan.render_bytes = render_bytes(plan, &probes_);
    if (atlases_ && plan.stays_in_output_folder)
      plan.atlas_frames = atlases_->frame_hold();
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
    ++listed_;
    return true;
  }

  void print_summary(uint64_t written) const {
    if (census_.combinations == 0) {
      fputs(terminal_text(no_combination_line(options_.documents[0]), "\n").c_str(), stderr);
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Files, not names: a name that reaches a file written before counts once, its bytes too.
    const uint64_t repeated = progress_sink_->repeated();
    const std::string repeats =
        repeated == 0
            ? std::string()
            : format_string(" (%llu output %s repeated)", static_cast<unsigned long long>(repeated),
                            repeated == 1 ? "name" : "names");
    fprintf(stderr, "laminor: %llu pictures written%s, %llu up to date, %s, in %.1f s\n",
            static_cast<unsigned long long>(written), repeats.c_str(),
            static_cast<unsigned long long>(up_to_date_),
            size_text(progress_sink_->bytes()).c_str(), seconds);
  }

  const RunOptions& options_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  RunDocuments documents_;
  LayerSetCatalogue& catalogue_;
  // Why the run does not go on: its definition makes too many combinations to keep state for.
  const std::string refusal_;
  // The catalogue is complete before the output folder is made.
  const bool folders_made_;
  const bool terminal_;
  const bool progress_;
  // --list writes to a terminal: names are shown through terminal_text.
  const bool list_terminal_ = options_.list && is_terminal(STDOUT_FILENO);
  int output_error_ = 0;  // the errno of a failed write of a listed name
  const unsigned jobs_;
  // The window, the probes' kept files and the sheets' readers, from one share of descriptors.
  const DescriptorShares shares_;
  DirectoryListings listings_;
  const LayerOptions layer_options_;
  // Beside the cache: what each layer's files say before its picture is decoded.
  LayerProbes probes_;
  LayerCache cache_;
  MemoryBudget budget_;
  FreshnessCheck freshness_;
  // With --manifest, or trimmed sheets: the manifest this run replaces (and, with --manifest,
  // the one it writes).
  std::optional<ManifestBuilder> previous_manifest_;
  Selection selection_;
  const bool plans_first_;
  RunPlan plan_{options_.format};
  WalkCensus census_;
  // With --canvas=pose: every pose's canvas, from the layers as the whole definition uses them.
  PoseCanvases canvases_;
  std::optional<StatusLine> status_;
  RunHints hints_;
  // The outputs, and the stream that hands them every combination in walk order.
  std::optional<GallerySink> gallery_;
  std::optional<ManifestSink> manifest_sink_;
  HintsSink hints_sink_{&hints_};
  std::optional<PoseAtlases> atlases_;
  std::optional<ProgressSink> progress_sink_;
  std::optional<CommitStream> stream_;
  RenderPipeline* pipeline_ = nullptr;  // while the run renders
  uint64_t listed_ = 0;
  uint64_t up_to_date_ = 0;
};

int run(const RunOptions& options) {
  return Run(options).execute();
}

// --merge-manifests: joins the shards' manifests, checked against the definition's walk (which
// it refuses past --max-combinations, as every run that holds the walk does).
int merge(const RunOptions& options) {
  const XmlDocument definition(options.documents[0]);
  Report report;
  // Merging checks every shard against the whole walk, which it holds.
  const std::string refusal =
      combination_refusal(definition, options.documents[0], options.max_combinations);
  if (!refusal.empty()) {
    report.fail(Stream::err, refusal);
    print_report(report);
    return -1;
  }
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
