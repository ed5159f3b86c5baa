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
  /// With --shard or --update, walks `definition` once to find the last combination of every
  /// output name. `freshness` answers --update.
  Selection(const RunOptions& options, const XmlDocument& definition, FreshnessCheck* freshness);

  /// What is rendered of the combination at `position` of the walk, planned as `plan`. Of
  /// combinations that share an output name a shard renders only the last, and only when it is
  /// its own; --only matches the combination's name; --update takes only the last combination
  /// of an output name and passes over a picture that is up to date (setting `up_to_date`, when
  /// given), unless the gallery lacks its thumbnail.
  Wanted wanted(uint64_t position, const WalkedCombination& combination,
                const CombinationPlan& plan, bool* up_to_date = nullptr) const;

  /// True when the combination at `position` is this run's to render, as far as its shard
  /// decides: always without --shard.
  bool in_own_shard(uint64_t position, const WalkedCombination& combination) const;

  /// Marks `plan` for what is `wanted` of it: where its thumbnail goes with the gallery, and that
  /// only the thumbnail is written.
  void mark(Wanted wanted, CombinationPlan* plan) const;

 private:
  bool last_of_its_file(uint64_t position, const std::string& output_name) const;
  bool in_shard(uint64_t position, const std::string& output_name) const;

  const RunOptions& options_;
  FreshnessCheck* freshness_;
  std::unordered_map<std::string, uint64_t> last_position_;  // per same_file_key
};

/// Where a composite's thumbnail goes, for its output name.
std::string thumbnail_path(const std::string& output_name);
