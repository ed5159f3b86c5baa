/*
 * Decides whether a picture can be left as it is, by comparing the files it is made from with a
 * build log record or, where there is no record, with the picture's own time. The constructor
 * takes the documents' identities and reads the logs. up_to_date() is then asked about a
 * combination, picture_written() appends a record once its picture exists, and finish() compacts
 * the log. Source identities are cached at first use, so the record written later holds the same
 * inputs that the question was answered with.
 */
#include "laminor/freshness.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"
#include "common/paths.h"
#include "image/image_files.h"
#include "laminor/load_layer.h"
#include "laminor/output_folder.h"
#include "laminor/written_options.h"

namespace {

// The status change time is kept as well because a copy or a tool can set a modification time
// back, while the status change time still moves.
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

// A picture at its output name: a regular file, never a link.
std::optional<FileIdentity> picture_identity(const std::string& path) {
  struct stat info;
  if (stat_path(path, &info, false) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return identity_of(info);
}

// Nanoseconds count only within the same second: (5, 900) is earlier than (6, 100). Equal times
// are not earlier.
bool earlier(int64_t seconds, int64_t nanoseconds, int64_t other_seconds,
             int64_t other_nanoseconds) {
  return seconds < other_seconds || (seconds == other_seconds && nanoseconds < other_nanoseconds);
}

// True when every input was last modified and changed status strictly before the picture was
// last modified.
bool older_than(const std::vector<InputFile>& inputs, const FileIdentity& picture) {
  return std::all_of(inputs.begin(), inputs.end(), [&picture](const InputFile& input) {
    const FileIdentity& file = input.identity;
    return earlier(file.modified_seconds, file.modified_nanoseconds, picture.modified_seconds,
                   picture.modified_nanoseconds) &&
           earlier(file.changed_seconds, file.changed_nanoseconds, picture.modified_seconds,
                   picture.modified_nanoseconds);
  });
}

}  // namespace

// Without the update option only the documents are looked at: no log is read or opened, and
// picture_written() and finish() then do nothing.
FreshnessCheck::FreshnessCheck(const RunOptions& options, DirectoryListings* listings)
    : listings_(listings), options_(options.update ? written_options(options) : std::string()) {
  // Starts as an empty list and becomes none at the first missing document, which makes inputs()
  // give none for every plan.
  documents_.emplace();
  for (const std::string& document : options.documents) {
    if (!add_input(document, &*documents_))
      documents_.reset();
    if (!documents_)
      break;
  }
  if (!options.update)
    return;
  const std::string own_path = build_log_path(kOutputFolder, options.shard, options.shards);
  BuildLogContents own;
  for (const std::string& path : build_log_paths(kOutputFolder)) {
    BuildLogContents contents = read_build_log(path, &log_report_);
    // The merge has to come first, because the move below empties `contents`.
    merge_build_log(contents, &logs_);
    if (path == own_path)
      own = std::move(contents);
  }
  // A listing run reads the logs but opens none of its own, so it records nothing.
  if (!options.list)
    own_log_.emplace(kOutputFolder, own_path, options_, std::move(own));
}

// A source with a missing file is cached as none too, so it is not looked up again. The reference
// stays valid while other sources are added, since map elements do not move.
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
  if (!documents_)
    return std::nullopt;
  std::vector<InputFile> files = *documents_;
  // Index 0 stands for the part and i - 1 for a layer: two layers give the part, layer 0 and layer
  // 1.
  for (size_t i = 0; i <= plan.layers.size(); ++i) {
    const SourceFiles& source = source_files(i == 0 ? plan.part_source : plan.layers[i - 1]);
    if (!source)
      return std::nullopt;
    files.insert(files.end(), source->begin(), source->end());
  }
  return files;
}

// The inputs are compared in order and for equality, not age, so a changed stacking order or a
// file replaced by an older one also counts as a change.
bool FreshnessCheck::matches_record(const BuildRecord& record, const FileIdentity& picture,
                                    const std::vector<InputFile>& inputs) const {
  return record.identity == picture && record.options == options_ && record.inputs == inputs;
}

bool FreshnessCheck::up_to_date(const CombinationPlan& plan) {
  // The inputs are taken first, so that the record written for the picture holds them as they
  // were before it was rendered.
  const std::optional<std::vector<InputFile>> files = inputs(plan);
  const std::optional<FileIdentity> picture = picture_identity(plan.output_name);
  // A plan that reads its own output is rendered each time, whatever its record says.
  if (!files || !picture || plan.reads_own_output)
    return false;
  const auto record = logs_.records.find(plan.output_name);
  // A record settles the answer alone; when it does not match, the times are not tried.
  if (record != logs_.records.end())
    return matches_record(record->second, *picture, *files);
  // With no record for this picture, its options are unknown, so every logged option text must
  // equal this run's. With no logged options this holds trivially and the times decide.
  const bool same_options =
      std::all_of(logs_.options.begin(), logs_.options.end(),
                  [this](const std::string& options) { return options == options_; });
  return same_options && older_than(*files, *picture);
}

int FreshnessCheck::picture_written(const CombinationPlan& plan,
                                    const std::function<bool()>& room) {
  if (!own_log_)
    return 0;
  std::optional<std::vector<InputFile>> files = inputs(plan);
  const std::optional<FileIdentity> picture = picture_identity(plan.output_name);
  // Without a record the picture is out of date at the next run: it is rendered again.
  if (!files || !picture)
    return 0;
  if (own_log_->append(BuildRecord{plan.output_name, *picture, options_, std::move(*files)}))
    return 0;
  const int error = own_log_->error();
  const bool out_of_space = error == ENOSPC || error == EDQUOT;
  // `room` is called only when the disk or quota is full, and the append is retried once if it
  // reports success.
  if (out_of_space && room && room() && own_log_->append_again())
    return 0;
  return own_log_->error();
}

void FreshnessCheck::finish(Report* report) {
  if (!own_log_)
    return;
  // A picture that is gone or was replaced no longer equals its recorded identity, so its record
  // is dropped.
  own_log_->compact(
      [](const BuildRecord& record) { return picture_identity(record.output) == record.identity; },
      report);
}
