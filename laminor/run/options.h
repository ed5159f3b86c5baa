#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "laminor/documents/output_format.h"

/// The sheet side that --atlas takes without a value, the least it accepts, and the most.
inline constexpr uint32_t kDefaultAtlasSize = 4096;
inline constexpr uint32_t kMinAtlasSize = 64;
inline constexpr uint32_t kMaxAtlasSize = 8192;

/// --max-combinations when it is not given.
inline constexpr uint64_t kDefaultMaxCombinations = 1000000;

/// What laminor's command line asks for.
struct RunOptions {
  /// The two documents: the definition, then the layer list.
  std::vector<std::string> documents;
  bool help = false;
  bool version = false;
  /// Worker threads; 0 means one per CPU the process may run on.
  unsigned jobs = 0;
  /// The layer cache's budget in MiB; 0 means the default.
  uint64_t cache_mib = 0;
  /// The memory budget of the combinations being rendered, in MiB; 0 means the default.
  uint64_t canvas_mib = 0;
  /// The most combinations a run that keeps state for each of them takes on.
  uint64_t max_combinations = kDefaultMaxCombinations;
  bool quiet = false;
  bool progress = false;
  bool keep_going = false;
  bool update = false;
  /// Patterns an output name must match one of (none: every name).
  std::vector<std::string> only;
  bool list = false;
  /// Check the documents and the files they name instead of rendering.
  bool check = false;
  /// --list ends each name with a zero byte instead of a line feed.
  bool null_terminated = false;
  /// This run's shard K of N (1 of 1: the whole run).
  unsigned shard = 1;
  unsigned shards = 1;
  bool straight_alpha = false;
  OutputFormat format = kOutputFormats[0].format;
  /// The options of the format's writer.
  FormatSettings format_settings;
  bool gallery = false;
  /// After the run, print what --check finds of the selected combinations to standard error,
  /// and end with status 1 when it found anything and the run did not fail.
  bool strict = false;
  /// Also write the manifest of the pictures (merged/manifest.json, or one per shard).
  bool manifest = false;
  /// Cut every 4-byte composite down to its pixels with alpha above 0.
  bool trim = false;
  /// With --atlas: the side of the sprite sheets packed per pose; 0 for none.
  uint32_t atlas_size = 0;
  /// Every composite of a pose on the pose's one canvas (--canvas=pose).
  bool pose_canvas = false;
  /// Join the manifests of this many shards instead of rendering; 0 for a run that renders.
  unsigned merge_manifests = 0;
  /// The narrow code page asked for; none: the one the locale selects.
  std::optional<CodePage> code_page;
};

/// The outcome of reading the command line.
struct ParsedCommandLine {
  RunOptions options;
  /// False when the command line cannot be run: a wrong number of documents, or a bad option,
  /// which `problem` then names in one line.
  bool usable = true;
  std::string problem;
};

/// Reads laminor's arguments (without the program name): options may stand before, between or
/// after the two documents; "--" ends the options; every other argument that starts with "-"
/// is an option. With -h/--help or --version the documents are not needed.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

/// The long name of every option, in the order the help lists them.
std::vector<std::string> option_names();

/// An option that changes the bytes of the pictures a run writes, and its value in a run: "-"
/// where it changes none of them (the PNG level of a BMP run).
struct WrittenOption {
  std::string name;  // its long name
  std::string value;
};

/// The options that the options table marks as changing written bytes, in the table's order,
/// with their values in `options`.
std::vector<WrittenOption> written_option_values(const RunOptions& options);

/// Why --atlas cannot be used with composites of `format` (it packs its sheets from the
/// composites read back, so the format's row must say laminor reads its files back), or the
/// empty string when it can.
std::string atlas_format_problem(const OutputFormatInfo& format);

/// The help text: usage and every option with a line on what it does.
std::string help_text(const std::string& program);
