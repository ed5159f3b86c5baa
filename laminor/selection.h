#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "laminor/compose.h"
#include "laminor/freshness.h"
#include "laminor/options.h"
#include "laminor/walk.h"

class XmlDocument;

/// What a run renders of one combination of the walk.
enum class Wanted {
  nothing,
  /// The picture, and its thumbnail with the gallery.
  picture,
  /// The thumbnail alone: the picture is up to date, but its thumbnail is missing.
  thumbnail,
};

/// Which combinations of the walk a run renders (or lists): its shard, --only and --update.
class Selection {
 public:
  /// Unless the run renders every combination (no --shard, --only, --update or --list), walks
  /// `definition` once to find the last combination of every file the output names reach
  /// (output_key). `freshness` answers --update.
  Selection(const RunOptions& options, const XmlDocument& definition, FreshnessCheck* freshness);

  /// What is rendered of the combination at `position` of the walk, planned as `plan`. A run
  /// that selects takes each file once, at its last combination: of combinations whose names
  /// reach one file only the last is taken (a name that leads outside the output folder is
  /// always taken where it stands, and fails there). A shard takes the positions that are its
  /// own; --only matches the combination's name; --update passes over a picture that is up to
  /// date (setting `up_to_date`, when given), unless the gallery lacks its thumbnail or has one
  /// older than it.
  Wanted wanted(uint64_t position, const WalkedCombination& combination,
                const CombinationPlan& plan, bool* up_to_date = nullptr) const;

  /// Whether the combination at `position` is its file's last and one of this shard's: the
  /// combinations whose manifest entries this run answers for.
  bool in_own_shard(uint64_t position, const WalkedCombination& combination) const;

  /// Marks `plan` for what is `wanted` of it: where its thumbnail goes with the gallery, and that
  /// only the thumbnail is written.
  void mark(Wanted wanted, CombinationPlan* plan) const;

 private:
  // True when the combination at `position`, named `output_name`, is the last of the file it
  // reaches; every combination is when the run renders them all.
  bool last_of_its_file(uint64_t position, const std::string& output_name) const;
  bool in_shard(uint64_t position) const;
  bool thumbnail_up_to_date(const std::string& output_name) const;

  const RunOptions& options_;
  FreshnessCheck* freshness_;
  const bool selects_;  // false: every combination is rendered, in walk order
  std::unordered_map<std::string, uint64_t> last_position_;  // per output_key
};

/// Where a composite's thumbnail goes, for its output name: one place per file the name
/// reaches, whichever way the name spells it (thumbnail_name of its output_key).
std::string thumbnail_path(const std::string& output_name);
