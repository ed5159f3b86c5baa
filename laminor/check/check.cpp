#include "laminor/check/check.h"
#include "image/alpha_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/code_page.h"
#include "common/dir_search.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/report.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "general/thread_starter.h"
#include "image/image_files.h"
#include "laminor/check/check_layer_sets.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/definition_model.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"
#include "laminor/documents/output_name_check.h"
#include "laminor/documents/walk.h"
#include "laminor/models/combination_count.h"
#include "laminor/models/document_model.h"
#include "laminor/plan/run_plan.h"
#include "laminor/plan/selection.h"
#include "laminor/render/compose.h"
#include "laminor/render/load_layer.h"
#include "laminor/run/machine_limits.h"
#include "laminor/run/run_limits.h"
#include "xml/xml_document.h"

namespace {

// Bytes read from a picture to name a format laminor does not read (WebP needs 12).
constexpr size_t kSignatureBytes = 12;

// ---- Layer sets: a part that a set would hold but for separators or letter case ----

// A layer source name as a person means it: either separator as "/", ASCII letters in lower
// case.
std::string folded_name(const std::string& name) {
  return to_lower_dbcs(kernel_path(name));
}

// How two names that fold alike differ.
const char* difference(const std::string& a, const std::string& b) {
  if (to_lower_dbcs(a) == to_lower_dbcs(b))
    return "letter case";
  if (kernel_path(a) == kernel_path(b))
    return "separators";
  return "separators and letter case";
}

// The layer elements of the layer list document by folded name: the first one of each.
class LayerIndex {
 public:
  struct Holder {
    size_t set = 0;  // counted from 1
    std::string source;
    long line = 0;
  };

  // The layerset children of the root element and their layer children, as the catalogue is
  // built from them.
  explicit LayerIndex(const XmlDocument& layer_list) {
    size_t set = 0;
    for (const XmlNode& layerset : layer_list.select_nodes("layerset")) {
      ++set;
      for (const XmlNode& layer : select_nodes(layerset, "layer")) {
        std::string source = attribute_text(layer, "src");
        holders_.emplace(folded_name(source), Holder{set, source, element_line(layer)});
      }
    }
  }

  // The first layer whose name folds as `source` does, or null.
  const Holder* similar(const std::string& source) const {
    const auto found = holders_.find(folded_name(source));
    return found == holders_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<std::string, Holder> holders_;
};

// ---- Files: description files and pictures ----

// A layer source name as the first element whose src leads to it gives it.
struct SourceUse {
  std::string source;
  long line = 0;
};

CheckProblem definition_problem(long line, Severity severity, CheckKind kind, std::string message) {
  return {kDefinitionDocument, line, severity, kind, std::move(message)};
}

// After a file that cannot be opened: the line that a run on a terminal gives when the file is
// there under its CP932 name.
void add_code_page_problem(const std::string& path, long line,
                           std::vector<CheckProblem>* problems) {
  std::string hint = code_page_hint(path);
  if (hint.empty())
    return;
  if (hint.ends_with('\n'))
    hint.pop_back();
  problems->push_back(
      definition_problem(line, Severity::error, CheckKind::missing_file, std::move(hint)));
}

// The numbers of the lines of an open description file that come close to the marker line.
std::string near_marker_lines(FILE* stream) {
  rewind(stream);
  std::string lines;
  for (long number = 1; !feof(stream); ++number) {
    std::string line = read_line(stream);
    if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
      line.erase(0, 3);
    if (near_hot_spot_marker(line))
      lines += format_string("; line %ld reads %s", number, quoted(line).c_str());
  }
  return lines;
}

void check_description(const SourceUse& use, std::vector<CheckProblem>* problems) {
  const std::string description = description_file_name(use.source);
  UniqueFile stream(fopen_path(description, "r"));
  if (stream == nullptr) {
    problems->push_back(definition_problem(
        use.line, Severity::error, CheckKind::missing_file,
        format_string("%s: cannot open the description file of src %s (%s)", description.c_str(),
                      quoted(use.source).c_str(), error_text(errno))));
    add_code_page_problem(description, use.line, problems);
    return;
  }
  HotSpot spot;
  if (!read_hot_spot(stream.get(), &spot)) {
    problems->push_back(
        definition_problem(use.line, Severity::error, CheckKind::missing_file,
                           format_string("%s: cannot read the description file (%s)",
                                         description.c_str(), error_text(errno))));
    return;
  }
  if (spot.marked)
    return;
  problems->push_back(definition_problem(
      use.line, Severity::warning, CheckKind::no_hot_spot,
      format_string("%s has no line \"#hot-spot\"%s: the layer is placed by its top-left corner",
                    description.c_str(), near_marker_lines(stream.get()).c_str())));
}

// The picture file of a source: whether it opens, and what its first bytes say it is.
bool check_picture_file(const SourceUse& use, const std::string& name, const LayerOptions& options,
                        std::vector<CheckProblem>* problems) {
  int32_t x = 0;
  int32_t y = 0;
  const std::string path = resolve_source_path(name, &x, &y, options.listings);
  UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) {
    problems->push_back(
        definition_problem(use.line, Severity::error, CheckKind::missing_file,
                           format_string("%s: cannot open the picture of src %s (%s)", path.c_str(),
                                         quoted(use.source).c_str(), error_text(errno))));
    add_code_page_problem(path, use.line, problems);
    return false;
  }
  Image probe;
  Report report;
  const char* file_type = open_picture(name, &probe, options.listings, &report);
  if (file_type == nullptr || std::string_view(file_type) != "unknown")
    return file_type != nullptr;
  char head[kSignatureBytes];
  const ssize_t got = pread(fd.get(), head, sizeof head, 0);
  const char* kind = foreign_picture_kind(std::string_view(head, got > 0 ? size_t(got) : 0));
  const std::string what = kind != nullptr ? format_string("a %s file", kind)
                                           : std::string("neither a PNG nor a BMP file");
  problems->push_back(
      definition_problem(use.line, Severity::error, CheckKind::foreign_picture,
                         format_string("%s is %s, not a picture laminor reads: save it as PNG",
                                       path.c_str(), what.c_str())));
  return false;
}

void check_picture(const SourceUse& use, const LayerOptions& options,
                   std::vector<CheckProblem>* problems) {
  const std::string name = picture_name(use.source);
  if (!check_picture_file(use, name, options, problems))
    return;
  Report report;
  const std::unique_ptr<Image> image = load_image(name, &report, options.listings);
  if (image == nullptr) {
    std::string failure = report.lines.empty() ? name : report.lines.back().text;
    if (failure.ends_with('\n'))
      failure.pop_back();
    problems->push_back(
        definition_problem(use.line, Severity::error, CheckKind::unreadable_picture, failure));
    return;
  }
  if (options.straight_alpha)
    return;
  const AlphaCount count = count_alpha(*image);
  if (!looks_straight(count))
    return;
  problems->push_back(definition_problem(
      use.line, Severity::warning, CheckKind::straight_alpha,
      format_string("%s: %llu of %llu partly transparent pixels have a colour byte above alpha, "
                    "which premultiplied colour never has: it looks like straight alpha, and "
                    "comes out too bright; try --straight-alpha",
                    image->name.c_str(), static_cast<unsigned long long>(count.colour_above_alpha),
                    static_cast<unsigned long long>(count.partly_transparent))));
}

std::vector<CheckProblem> check_source(const SourceUse& use, const LayerOptions& options) {
  std::vector<CheckProblem> problems;
  if (use.source.empty()) {
    problems.push_back(definition_problem(use.line, Severity::error, CheckKind::missing_file,
                                          "the part has no src: it names no picture"));
    return problems;
  }
  check_description(use, &problems);
  check_picture(use, options, &problems);
  return problems;
}

}  // namespace

namespace {

// What the check takes from the command line: what to check, not what to write.
RunOptions checked_options(const RunOptions& options) {
  RunOptions checked = options;
  checked.update = false;
  checked.gallery = false;
  checked.list = false;
  return checked;
}

// One check of a set: the documents, loaded as a run loads them, and the problems found.
class Check {
 public:
  explicit Check(const RunOptions& options)
      : options_(checked_options(options)),
        definition_(options.documents[kDefinitionDocument]),
        layer_list_(options.documents[kLayerListDocument]),
        catalogue_(build_catalogue(layer_list_)),
        layers_(layer_list_),
        set_lines_(layer_list_),
        // Structure and repeated names belong to no one combination: a shard after the first
        // leaves them to the first.
        whole_documents_(options.shard == 1) {}

  int run(FILE* out) {
    const std::string refusal = combination_refusal(
        definition_, options_.documents[kDefinitionDocument], options_.max_combinations);
    if (!refusal.empty()) {
      Report refused;
      refused.fail(Stream::err, refusal);
      print_report(refused);
      return -1;
    }
    if (whole_documents_)
      problems_ = check_structure(definition_);
    walk();
    check_sources();
    return print(out);
  }

 private:
  void walk() {
    FreshnessCheck freshness(options_, nullptr);
    Selection selection(options_, &freshness);
    RunPlan plan(options_.format);
    plan_walk(definition_, catalogue_, nullptr, &plan);
    if (selection.selects())
      plan.mark_last_of_files();
    for (uint64_t at = plan.begin(); at < plan.end(); ++at) {
      const WalkedCombination combination = plan.combination(at);
      CombinationPlan planned = plan.plan(at);
      if (selection.wanted(plan.entry(at), at, combination, planned) != Wanted::nothing)
        take(combination, planned);
    }
    const uint64_t position = plan.end();
    if (position == 0 && whole_documents_)
      problems_.push_back(definition_problem(
          element_line(definition_.document_element()), Severity::warning,
          CheckKind::no_combination,
          format_string("the document holds no combination: it needs meta elements of class "
                        "%s (character), %s (size), %s (pose), %s (outfit) and %s (hairstyle), "
                        "nested in that order, with part groups and parts under each hairstyle",
                        quoted(narrow_word(0)).c_str(), quoted(narrow_word(1)).c_str(),
                        quoted(narrow_word(2)).c_str(), quoted(narrow_word(3)).c_str(),
                        quoted(narrow_word(4)).c_str())));
    if (whole_documents_)
      report_repeated_names();
  }

  // One selected combination: its output name, its layer set and the files it reads.
  void take(const WalkedCombination& combination, const CombinationPlan& plan) {
    const PartChoice& part = combination.parts.front();
    const long line = element_line(part.element);
    for (CheckProblem& problem : name_text_problems(combination))
      problems_.push_back(std::move(problem));
    if (!plan.stays_in_output_folder) {
      problems_.push_back(
          definition_problem(line, Severity::error, CheckKind::outside_output,
                             format_string("%s: output name leads outside %s/",
                                           plan.output_name.c_str(), kOutputFolder)));
      return;
    }
    const std::string uncreatable = uncreatable_output_reason(plan.output_name);
    if (!uncreatable.empty())
      problems_.push_back(
          definition_problem(line, Severity::error, CheckKind::uncreatable_output,
                             format_string("%s: cannot be created: %s", plan.output_name.c_str(),
                                           uncreatable.c_str())));
    if (!plan.layer_set_found && !part.source.empty())
      layer_set_not_found(line, part.source);
    if (std::optional<CheckProblem> ignored = set_lines_.ignored_set(combination))
      problems_.push_back(std::move(*ignored));
    std::vector<long>& lines = names_[output_key(plan.output_name)];
    if (lines.empty())
      name_order_.push_back({output_key(plan.output_name), plan.output_name});
    lines.push_back(line);
    use(part.source, line);
    for (size_t i = 0; i < combination.defaults.size(); ++i)
      use(combination.defaults[i], element_line(combination.default_elements[i]));
  }

  void use(const std::string& source, long line) {
    if (used_.emplace(source, uses_.size()).second)
      uses_.push_back({source, line});
  }

  void layer_set_not_found(long line, const std::string& source) {
    const LayerIndex::Holder* holder = layers_.similar(source);
    if (holder == nullptr) {
      problems_.push_back(definition_problem(
          line, Severity::warning, CheckKind::layer_set,
          format_string("no layer set holds src %s: its default layers are drawn in the order "
                        "of the default list",
                        quoted(source).c_str())));
      return;
    }
    problems_.push_back(definition_problem(
        line, Severity::warning, CheckKind::layer_set,
        format_string("no layer set holds src %s, but layer set %zu holds %s (%s:%ld), which "
                      "differs only in %s: write the name the same in both documents",
                      quoted(source).c_str(), holder->set, quoted(holder->source).c_str(),
                      options_.documents[kLayerListDocument].c_str(), holder->line,
                      difference(source, holder->source))));
  }

  void report_repeated_names() {
    for (const auto& [key, name] : name_order_) {
      const std::vector<long>& lines = names_.at(key);
      for (size_t i = 1; i < lines.size(); ++i)
        problems_.push_back(definition_problem(
            lines[i], Severity::warning, CheckKind::repeated_name,
            format_string("%s: output name already used on line %ld; a run keeps the last "
                          "combination of that name (line %ld)",
                          name.c_str(), lines[0], lines.back())));
    }
  }

  // Every file the selected combinations read, on the run's worker count.
  void check_sources() {
    DirectoryListings listings;
    LayerOptions layer_options;
    layer_options.listings = &listings;
    // The layers hold straight colour as a run takes them: by the option or the root's alpha.
    layer_options.straight_alpha = options_.straight_alpha || declares_straight_alpha(definition_);
    std::vector<std::vector<CheckProblem>> found(uses_.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < uses_.size(); i = next++)
        found[i] = check_source(uses_[i], layer_options);
    };
    // No more workers than the descriptors hold, each with a layer's files open.
    const unsigned jobs =
        run_reader_threads(run_jobs(options_.jobs > 0 ? options_.jobs : usable_cpus()));
    // As many workers as the system starts, beside the calling thread.
    run_shared(std::max<size_t>(std::min<size_t>(jobs, uses_.size()), 1) - 1, work);
    for (std::vector<CheckProblem>& problems : found)
      problems_.insert(problems_.end(), problems.begin(), problems.end());
  }

  // Prints the problems in document order, each once; the status.
  int print(FILE* out) {
    std::stable_sort(problems_.begin(), problems_.end(),
                     [](const CheckProblem& a, const CheckProblem& b) {
                       return a.document != b.document ? a.document < b.document : a.line < b.line;
                     });
    bool errors = false;
    // On a terminal a name's control characters are shown, not obeyed, as a run shows them.
    const bool terminal = is_terminal(fileno(out));
    int write_error = 0;
    errno = 0;
    std::set<std::tuple<size_t, long, std::string>> printed;
    for (const CheckProblem& problem : problems_) {
      if (!printed.emplace(problem.document, problem.line, problem.message).second)
        continue;
      errors = errors || problem.severity == Severity::error;
      const std::string line = check_line(options_.documents[problem.document], problem);
      const std::string shown = terminal ? terminal_text(line, "\n") : line;
      if (write_error == 0 && fwrite(shown.data(), 1, shown.size(), out) != shown.size())
        write_error = errno != 0 ? errno : EIO;
    }
    if (fflush(out) != 0 && write_error == 0)
      write_error = errno != 0 ? errno : EIO;
    if (write_error != 0) {
      fprintf(stderr, "Could not write standard %s (%s)\n", out == stderr ? "error" : "output",
              strerror(write_error));
      return -1;
    }
    if (errors)
      return -1;
    return printed.empty() ? 0 : 1;
  }

  const RunOptions options_;
  const XmlDocument definition_;
  const XmlDocument layer_list_;
  LayerSetCatalogue catalogue_;
  const LayerIndex layers_;
  const LayerSetLines set_lines_;
  const bool whole_documents_;
  std::vector<CheckProblem> problems_;
  std::vector<SourceUse> uses_;
  std::unordered_map<std::string, size_t> used_;
  std::unordered_map<std::string, std::vector<long>> names_;
  std::vector<std::pair<std::string, std::string>> name_order_;  // key and name, first seen
};

}  // namespace

int run_check(const RunOptions& options, FILE* out) {
  return Check(options).run(out);
}
