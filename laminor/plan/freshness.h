#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/dir_search.h"
#include "common/report.h"
#include "laminor/plan/build_log.h"
#include "laminor/render/compose.h"
#include "laminor/render/composite_layout.h"
#include "laminor/run/options.h"

/// Tells, for --update, whether a combination's picture is up to date, and keeps the build log
/// of what the run writes. A picture is up to date when it is a regular file (never a link), and
/// the build log's record of it holds its identity, the written options that reach its bytes
/// (how the layers' colour is taken, by the option or the definition's root; with --canvas=pose
/// the pose's canvas; "-" for one that did not reach them) and the identities of every
/// file it is made from as they resolve now, in stacking order: the description file and picture
/// of the bottom layer and of every layer over it. The documents themselves are not inputs: an
/// edit of them that changes no picture's stack leaves the pictures up to date. A picture without a
/// record is never up to date: times alone cannot tell what it was made with. A missing input
/// counts as changed; a combination that reads the output folder is never up to date. Used from one
/// thread.
class FreshnessCheck {
 public:
  /// With --update (or --shard, whose shards keep their logs for an update after them), reads
  /// every build log in the output folder, and takes the run's own (that
  /// of its shard) to write, unless the run only lists; without it, touches no log.
  FreshnessCheck(const RunOptions& options, DirectoryListings* listings);

  /// The layers hold straight colour in this run (by the option or the definition's root).
  void set_layers_straight(bool straight);

  bool up_to_date(const CombinationPlan& plan);

  /// Takes the inputs of `plan`, which a run that keeps a log without --update renders, as they
  /// are before it is rendered, for the record its picture gets.
  void planned(const CombinationPlan& plan);

  /// Appends the record of `plan`'s picture, laid out as `layout` says and just put in place,
  /// to the run's build log: made of its inputs as the run found them when it planned the
  /// combination. Returns 0, or the errno when the log could not be written; then `room` (when
  /// given) is asked for space and, when it made some, the record is written once more.
  int picture_written(const CombinationPlan& plan, const CompositeLayout& layout,
                      const std::function<bool()>& room = {});

  /// The path of the run's own build log (empty without one).
  std::string log_path() const { return own_log_ ? own_log_->path() : std::string(); }

  /// Rewrites the run's build log compacted: the last record of each picture that still holds
  /// the picture's identity. Warnings go to `report`.
  void finish(Report* report);

  /// The warnings of reading the build logs.
  const Report& log_report() const { return log_report_; }

 private:
  // The input files of one layer source: its description file and its picture as it resolves.
  using SourceFiles = std::optional<std::vector<InputFile>>;

  const SourceFiles& source_files(const std::string& source);
  // Every input of the plan, in order; none when one of them is missing.
  std::optional<std::vector<InputFile>> inputs(const CombinationPlan& plan);
  // The options a picture's record holds: the run's written options, with its pose canvas,
  // and "-" for those that did not reach the bytes of the picture laid out as `layout` (when
  // it is given: without, the run's own values).
  std::string record_options(const CombinationPlan& plan, const CompositeLayout* layout) const;
  bool matches_record(const BuildRecord& record, const FileIdentity& picture,
                      const std::string& options, const std::vector<InputFile>& inputs);
  // Whether the input now is the one recorded for a picture written as `picture`.
  bool same_input(const InputFile& recorded, const InputFile& now, const FileIdentity& picture);
  // The digest of the input's bytes, read once per run; none when it cannot be read.
  std::optional<uint64_t> content_of(const std::string& path);

  DirectoryListings* listings_;
  RunOptions written_;     // the run's options, with the layers' colour as it is taken
  SourceFiles documents_;  // both documents, which must be there
  std::map<std::string, SourceFiles> sources_;
  std::map<std::string, std::optional<uint64_t>> contents_;
  MergedBuildLogs logs_;
  std::optional<BuildLogFile> own_log_;
  Report log_report_;
};
