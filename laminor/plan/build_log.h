#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/report.h"

/// What tells one version of a file from another: its inode, size, and modification and
/// status-change times to the nanosecond. The device is left out: the clients of a network file
/// system number it differently, and a log written on one client holds on another.
struct FileIdentity {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  int64_t changed_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

/// A path that copies share: the records of a log name the same few files again and again, and
/// each holds the path once however many records name it.
class SharedPath {
 public:
  SharedPath() = default;
  // Implicit: a path is given as text wherever it is made.
  SharedPath(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedPath(const char* text) : SharedPath(std::string(text)) {}

  const std::string& text() const { return text_ ? *text_ : empty(); }

  bool operator==(const SharedPath& other) const {
    return text_ == other.text_ || text() == other.text();
  }

 private:
  static const std::string& empty();

  std::shared_ptr<const std::string> text_;
};

/// A file a picture is made from: its path as it resolved, and its identity then.
struct InputFile {
  SharedPath path;
  FileIdentity identity;
  /// A 64-bit digest of the file's bytes (content_digest), so that a file touched without a
  /// change is known to be the same, and one changed within a clock tick known to differ.
  uint64_t content = 0;

  bool operator==(const InputFile&) const = default;
};

/// What one picture put in place was made of.
struct BuildRecord {
  /// The output name it was written under.
  std::string output;
  /// The written file's identity once it was in place.
  FileIdentity identity;
  /// The run's options that change written bytes (written_options).
  std::string options;
  /// Every input, in the order the run takes them.
  std::vector<InputFile> inputs;

  bool operator==(const BuildRecord&) const = default;
};

/// A build log as read: the last record of every output name in it.
struct BuildLogContents {
  /// False when there was no log to read (a missing file, or one that is not a build log).
  bool found = false;
  /// The options of the run that last wrote the log; empty when no log was found.
  std::string options;
  std::map<std::string, BuildRecord> records;
  /// The first id that no line of the log declares: where appended lines number their files.
  uint64_t next_file_id = 0;
  /// The bytes up to the end of the last whole line: a torn last line lies beyond them.
  uint64_t whole_bytes = 0;
  /// The first line, counted from 1, that is damaged (not a torn last line); 0 when none is.
  uint64_t damaged_line = 0;
  /// True when every line is whole and read, and no output name has more than one record: a
  /// rewrite with the same options and records would hold the same.
  bool compact = false;
};

/// Reads a build log's bytes. The first line names the format; a last line without its line
/// feed is a torn record and is left out; any other line that cannot be read, a record that
/// names a file no earlier line declares, a record whose inputs' paths add up past
/// kMaxRecordInputBytes, or a line past kMaxLogHeldBytes of what the log holds, is left out and
/// counted in `damaged_line`. The records share the path of each declared file. Bytes that are
/// not a build log give a log that is not found.
BuildLogContents parse_build_log(std::string_view bytes);

/// The most that the inputs of one record may add up to: every input counted at its path's
/// length and the size of an InputFile. A picture's record holds a few KiB.
inline constexpr uint64_t kMaxRecordInputBytes = uint64_t{1} << 20;
/// The most that one log read may hold: its records (each counted at its names, options and
/// inputs as above) and the paths of its declarations.
inline constexpr uint64_t kMaxLogHeldBytes = uint64_t{1} << 30;

/// Turns records into log lines: each input file is declared once, with an id, by a line
/// before the first record that uses it; a record names its inputs by those ids.
class BuildLogWriter {
 public:
  /// Declares files from `first_id` on (after the ids of the log appended to).
  explicit BuildLogWriter(uint64_t first_id = 0) : next_id_(first_id) {}

  /// The lines for `record`: the declarations of its inputs not declared yet, then the record.
  std::string lines(const BuildRecord& record);

 private:
  std::map<std::string, uint64_t> ids_;  // per declaration line's fields
  uint64_t next_id_;
};

/// The first lines of a log written by a run with `options`.
std::string build_log_header(const std::string& options);

/// The build log that the shard `shard` of `shards` keeps in `folder`: ".laminor-log", and
/// ".laminor-log.K-of-N" for a shard.
std::string build_log_path(const std::string& folder, unsigned shard, unsigned shards);

/// Reads one build log file: never through a link at its name, never more than the log's byte
/// limit (a larger file is damaged). A missing file is a log not found, without a line; a file
/// that cannot be read, or that holds damaged lines, adds a warning naming it to `report`.
BuildLogContents read_build_log(const std::string& path, Report* report);

/// Every build log of an output folder read into one.
struct MergedBuildLogs {
  /// The options of every log found, one entry per log.
  std::vector<std::string> options;
  std::map<std::string, BuildRecord> records;
};

/// The paths of every build log in `folder` (the whole run's and every shard's), sorted.
std::vector<std::string> build_log_paths(const std::string& folder);

/// Adds a log that was found to `merged`: of the records of one output name, the one whose
/// picture was put in place last (the later status-change time) is kept.
void merge_build_log(const BuildLogContents& log, MergedBuildLogs* merged);

/// The run's own build log: appended to one record at a time as pictures are put in place,
/// and rewritten compacted at the end.
class BuildLogFile {
 public:
  /// The log at `path` in `folder` (which it never leaves), as `contents` read it at the start
  /// of the run, written by a run with `options`.
  BuildLogFile(std::string folder, std::string path, std::string options,
               BuildLogContents contents);

  /// Appends `record` in one write, creating the log (or cutting off a torn last line) at the
  /// first; false when the log cannot be written (error() says why; the rewrite at the end
  /// still holds the record).
  bool append(const BuildRecord& record);

  /// Writes the record whose append failed once more (after room was made on a full disk),
  /// cutting off what the failed write left; false when it fails again.
  bool append_again();

  /// The errno of the last failed append.
  int error() const { return error_; }

  /// The log's path.
  const std::string& path() const { return path_; }

  /// Rewrites the log with this run's options and, of every output name, the last record that
  /// `keep` accepts, through a temporary file put in place at once; a log that would stay the
  /// same is left as it is. False with a warning in `report` when it cannot be written.
  template <typename Keep>
  bool compact(Keep keep, Report* report) {
    std::vector<const BuildRecord*> kept;
    for (const auto& [output, record] : records_) {
      if (keep(record))
        kept.push_back(&record);
    }
    if (!changed_ && kept.size() == records_.size())
      return true;
    return write_compacted(kept, report);
  }

 private:
  // Opens the log for appending, writing its header first when there is none; 0, or the
  // errno of what failed.
  int open_for_append();
  bool write_lines();
  bool write_compacted(const std::vector<const BuildRecord*>& records, Report* report);

  const std::string folder_;
  const std::string path_;
  const std::string options_;
  bool found_;            // a log is at the path
  bool changed_;          // what the log holds differs from what a rewrite would write
  uint64_t whole_bytes_;  // its bytes up to the end of its last whole line
  std::map<std::string, BuildRecord> records_;  // what the log holds now, per output name
  BuildLogWriter writer_;
  UniqueFd file_;  // open for appending, once a record is
  bool failed_ = false;
  int error_ = 0;
  std::string lines_;  // the lines of the last record appended
};
