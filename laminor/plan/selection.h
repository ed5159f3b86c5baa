#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "laminor/documents/walk.h"
#include "laminor/plan/freshness.h"
#include "laminor/plan/run_plan.h"
#include "laminor/render/compose.h"
#include "laminor/run/options.h"

/// Which combinations of the walk a run renders (or lists): its shard, --only and --update.
class Selection {
 public:
  /// `freshness` answers --update. `carried` (when given) tells whether the run's outputs can
  /// keep what they hold of a picture that --update leaves as it is (its manifest entry, its
  /// place in the sheets); one they cannot is rendered again.
  Selection(const RunOptions& options, FreshnessCheck* freshness,
            std::function<bool(const CombinationPlan&)> carried = {});

  /// False when the run renders every combination in walk order (no --shard, --only, --update
  /// or --list): then the plan need not know the last combination of each file.
  bool selects() const { return selects_; }

  /// What is rendered of the combination at `position` of the walk, planned as `plan`. A run
  /// that selects takes each file once, at its last combination: of combinations whose names
  /// reach one file only the last is taken (a name that leads outside the output folder is
  /// always taken where it stands, and fails there). A shard takes the positions that are its
  /// own; --only matches the combination's name; --update passes over a picture that is up to
  /// date (setting `up_to_date`, when given), unless the gallery lacks its thumbnail or has one
  /// older than it.
  /// Whether it is the last of its file is the plan's `entry`'s (RunPlan::mark_last_of_files).
  Wanted wanted(const PlanEntry& entry, uint64_t position, const WalkedCombination& combination,
                const CombinationPlan& plan, bool* up_to_date = nullptr) const;

  /// Whether the combination at `position` is its file's last and one of this shard's: the
  /// combinations whose manifest entries this run answers for.
  bool in_own_shard(const PlanEntry& entry, uint64_t position) const;

  /// Marks `plan` for what is `wanted` of it: where its thumbnail goes with the gallery, and that
  /// only the thumbnail is written.
  void mark(Wanted wanted, CombinationPlan* plan) const;

 private:
  // True when the combination is the last of the file it reaches; every combination is when
  // the run renders them all.
  bool last_of_its_file(const PlanEntry& entry) const;
  bool in_shard(uint64_t position) const;
  bool thumbnail_up_to_date(const std::string& output_name) const;

  const RunOptions& options_;
  FreshnessCheck* freshness_;
  const bool selects_;  // false: every combination is rendered, in walk order
  const std::function<bool(const CombinationPlan&)> carried_;
};

/// Where a composite's thumbnail goes, for its output name: one place per file the name
/// reaches, whichever way the name spells it (thumbnail_name of its output_key).
std::string thumbnail_path(const std::string& output_name);
