#include "laminor/plan/freshness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/image_files.h"
#include "laminor/documents/output_folder.h"
#include "laminor/render/load_layer.h"
#include "laminor/run/written_options.h"

namespace {

FileIdentity identity_of(const struct stat& info) {
  FileIdentity identity;
  identity.inode = info.st_ino;
  identity.size = static_cast<uint64_t>(info.st_size);
  identity.modified_seconds = info.st_mtim.tv_sec;
  identity.modified_nanoseconds = info.st_mtim.tv_nsec;
  identity.changed_seconds = info.st_ctim.tv_sec;
  identity.changed_nanoseconds = info.st_ctim.tv_nsec;
  return identity;
}

// An input file as it is now (links followed), or none when it is no regular file.
std::optional<InputFile> input_file(const std::string& path) {
  struct stat info;
  if (stat_path(path, &info, true) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return InputFile{path, identity_of(info)};
}

// Adds the input at `path` to `files`; false when it is missing.
bool add_input(const std::string& path, std::vector<InputFile>* files) {
  std::optional<InputFile> file = input_file(path);
  if (file)
    files->push_back(std::move(*file));
  return file.has_value();
}

// The XXH3 state of one digest, freed with it.
struct HashStateFree {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

// A digest of the bytes of the file at `path`: their 64-bit XXH3 hash; none when it cannot be
// read.
std::optional<uint64_t> content_digest(const std::string& path) {
  UniqueFd file(open_path(path, O_RDONLY));
  if (!file.valid())
    return std::nullopt;
  const std::unique_ptr<XXH3_state_t, HashStateFree> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK)
    return std::nullopt;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t got = read_fully(file.get(), buffer.data(), buffer.size());
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    if (XXH3_64bits_update(state.get(), buffer.data(), static_cast<size_t>(got)) != XXH_OK)
      return std::nullopt;
  }
  return XXH3_64bits_digest(state.get());
}

// True when `file` changed status less than two seconds before `picture` was written, or after:
// within a coarse clock's tick of it, so its times cannot tell whether it changed since.
bool racy(const FileIdentity& file, const FileIdentity& picture) {
  return file.modified_seconds + 2 > picture.modified_seconds ||
         file.changed_seconds + 2 > picture.modified_seconds;
}

// A picture at its output name: a regular file, never a link.
std::optional<FileIdentity> picture_identity(const std::string& path) {
  struct stat info;
  if (stat_path(path, &info, false) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return identity_of(info);
}

}  // namespace

namespace {

// Whether a run keeps a build log: an update, and a shard of a split run (so that an update
// after the shards, --atlas -u say, finds every picture's record); a plain run writes none.
bool keeps_log(const RunOptions& options) {
  return !options.check && (options.update || options.shards > 1);
}

// Whether the written options in a record hold for a picture rendered with `now`: option by
// option, the same value, or "-" in the record (the option did not reach the picture's bytes,
// and with the same inputs and the other options the same does not again).
bool same_options(std::string_view recorded, std::string_view now) {
  for (;;) {
    const size_t recorded_end = std::min(recorded.find(' '), recorded.size());
    const size_t now_end = std::min(now.find(' '), now.size());
    const std::string_view field = recorded.substr(0, recorded_end);
    const std::string_view wanted = now.substr(0, now_end);
    const size_t equals = field.find('=');
    const bool unreached = equals != std::string_view::npos && field.substr(equals) == "=-" &&
                           wanted.substr(0, equals + 1) == field.substr(0, equals + 1);
    if (field != wanted && !unreached)
      return false;
    if (recorded_end == recorded.size() || now_end == now.size())
      return recorded_end == recorded.size() && now_end == now.size();
    recorded.remove_prefix(recorded_end + 1);
    now.remove_prefix(now_end + 1);
  }
}

// Whether the trim reaches a composite laid out as `layout`: it cuts only one of 4 bytes per
// pixel with pixels.
bool trim_reaches(const CompositeLayout& layout) {
  return layout.bytes_per_pixel == 4 && layout.width > 0 && layout.height > 0;
}

}  // namespace

FreshnessCheck::FreshnessCheck(const RunOptions& options, DirectoryListings* listings)
    : listings_(listings), written_(options) {
  documents_.emplace();
  for (const std::string& document : options.documents) {
    if (!add_input(document, &*documents_))
      documents_.reset();
    if (!documents_)
      break;
  }
  if (!keeps_log(options))
    return;
  const std::string own_path = build_log_path(kOutputFolder, options.shard, options.shards);
  BuildLogContents own;
  for (const std::string& path : build_log_paths(kOutputFolder)) {
    BuildLogContents contents = read_build_log(path, &log_report_);
    merge_build_log(contents, &logs_);
    if (path == own_path)
      own = std::move(contents);
  }
  if (!options.list)
    own_log_.emplace(kOutputFolder, own_path, written_options(options), std::move(own));
}

void FreshnessCheck::set_layers_straight(bool straight) {
  written_.straight_alpha = straight;
}

const FreshnessCheck::SourceFiles& FreshnessCheck::source_files(const std::string& source) {
  auto known = sources_.find(source);
  if (known != sources_.end())
    return known->second;
  int32_t x = 0, y = 0;
  const std::string picture = resolve_source_path(picture_name(source), &x, &y, listings_);
  SourceFiles files(std::in_place);
  if (!add_input(description_file_name(source), &*files) || !add_input(picture, &*files))
    files.reset();
  return sources_.emplace(source, std::move(files)).first->second;
}

std::optional<std::vector<InputFile>> FreshnessCheck::inputs(const CombinationPlan& plan) {
  // The documents are not inputs: what a picture takes from them is its stack, which these
  // files in this order and the record's options (the alpha in effect, the canvas) say, so an
  // edit that changes nothing a picture uses leaves it up to date.
  if (!documents_)
    return std::nullopt;
  std::vector<InputFile> files;
  for (size_t i = 0; i <= plan.layers.size(); ++i) {
    const SourceFiles& source = source_files(i == 0 ? plan.part_source : plan.layers[i - 1]);
    if (!source)
      return std::nullopt;
    files.insert(files.end(), source->begin(), source->end());
  }
  return files;
}

std::string FreshnessCheck::record_options(const CombinationPlan& plan,
                                           const CompositeLayout* layout) const {
  std::string line;
  for (WrittenOption& option : written_option_values(written_)) {
    // A pose canvas depends on every layer of its pose: the canvas itself is part of what the
    // picture was written with.
    if (option.name == "canvas" && plan.canvas) {
      const LayerBox& canvas = *plan.canvas;
      option.value = format_string("pose:%lld,%lld,%llux%llu", static_cast<long long>(canvas.left),
                                   static_cast<long long>(canvas.top),
                                   static_cast<unsigned long long>(canvas.width),
                                   static_cast<unsigned long long>(canvas.height));
    }
    if (option.name == "trim" && layout != nullptr && !trim_reaches(*layout))
      option.value.assign(1, '-');
    if (!line.empty())
      line += ' ';
    line += option.name + "=" + option.value;
  }
  return line;
}

std::optional<uint64_t> FreshnessCheck::content_of(const std::string& path) {
  const auto known = contents_.find(path);
  if (known != contents_.end())
    return known->second;
  const std::optional<uint64_t> digest = content_digest(path);
  contents_.emplace(path, digest);
  return digest;
}

bool FreshnessCheck::same_input(const InputFile& recorded, const InputFile& now,
                                const FileIdentity& picture) {
  if (recorded.path.text() != now.path.text())
    return false;
  // Unchanged times and well before the picture: the file is the one recorded. Otherwise (a
  // touch, a copy, an edit within a clock tick) its bytes decide.
  if (recorded.identity == now.identity && !racy(now.identity, picture))
    return true;
  if (recorded.identity.size != now.identity.size)
    return false;
  const std::optional<uint64_t> content = content_of(now.path.text());
  return content && *content == recorded.content;
}

bool FreshnessCheck::matches_record(const BuildRecord& record, const FileIdentity& picture,
                                    const std::string& options,
                                    const std::vector<InputFile>& inputs) {
  if (record.identity != picture || !same_options(record.options, options) ||
      record.inputs.size() != inputs.size())
    return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!same_input(record.inputs[i], inputs[i], picture))
      return false;
  }
  return true;
}

bool FreshnessCheck::up_to_date(const CombinationPlan& plan) {
  // The inputs are taken first, so that the record written for the picture holds them as they
  // were before it was rendered.
  const std::optional<std::vector<InputFile>> files = inputs(plan);
  const std::optional<FileIdentity> picture = picture_identity(plan.output_name);
  if (!files || !picture || plan.reads_own_output)
    return false;
  // Only a record tells what a picture was made from and with: one without (written by a run
  // without --update, or whose record was lost) is rendered again, and gets its record.
  const auto record = logs_.records.find(plan.output_name);
  if (record != logs_.records.end() &&
      matches_record(record->second, *picture, record_options(plan, nullptr), *files))
    return true;
  // The picture is rendered from its inputs as they are now: their bytes are taken now, as
  // their times were, for the record it gets.
  for (const InputFile& file : *files)
    content_of(file.path.text());
  return false;
}

void FreshnessCheck::planned(const CombinationPlan& plan) {
  if (!own_log_)
    return;
  if (const std::optional<std::vector<InputFile>> files = inputs(plan)) {
    for (const InputFile& file : *files)
      content_of(file.path.text());
  }
}

int FreshnessCheck::picture_written(const CombinationPlan& plan, const CompositeLayout& layout,
                                    const std::function<bool()>& room) {
  if (!own_log_)
    return 0;
  std::optional<std::vector<InputFile>> files = inputs(plan);
  const std::optional<FileIdentity> picture = picture_identity(plan.output_name);
  // Without a record the picture is out of date at the next run: it is rendered again.
  if (!files || !picture)
    return 0;
  for (InputFile& file : *files) {
    const std::optional<uint64_t> content = content_of(file.path.text());
    if (!content)
      return 0;
    file.content = *content;
  }
  if (own_log_->append(BuildRecord{plan.output_name, *picture, record_options(plan, &layout),
                                   std::move(*files)}))
    return 0;
  const int error = own_log_->error();
  const bool out_of_space = error == ENOSPC || error == EDQUOT;
  if (out_of_space && room && room() && own_log_->append_again())
    return 0;
  return own_log_->error();
}

void FreshnessCheck::finish(Report* report) {
  if (!own_log_)
    return;
  own_log_->compact(
      [](const BuildRecord& record) { return picture_identity(record.output) == record.identity; },
      report);
}
