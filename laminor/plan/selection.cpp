#include "laminor/plan/selection.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/dir_search.h"
#include "common/paths.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"
#include "laminor/documents/thumbnail_name.h"

namespace {

bool matches_any(const std::vector<std::string>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&name](const std::string& pattern) { return wildcard_match(pattern, name); });
}

// A run with none of these renders every combination in walk order, as the designed run does.
bool selecting(const RunOptions& options) {
  return options.shards > 1 || !options.only.empty() || options.update || options.list;
}

// The newest modification of a file, or none when it is missing.
std::optional<std::filesystem::file_time_type> modified(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(kernel_path(path), error);
  if (error)
    return std::nullopt;
  return time;
}

}  // namespace

std::string thumbnail_path(const std::string& output_name) {
  const std::string folder = std::string(kOutputFolder) + "/";
  const std::string key = output_key(output_name);
  return folder + thumbnail_name(key.starts_with(folder) ? key.substr(folder.size()) : key);
}

Selection::Selection(const RunOptions& options, FreshnessCheck* freshness,
                     std::function<bool(const CombinationPlan&)> carried)
    : options_(options),
      freshness_(freshness),
      selects_(selecting(options)),
      carried_(std::move(carried)) {}

bool Selection::last_of_its_file(const PlanEntry& entry) const {
  return !selects_ || entry.has(PlanEntry::last_of_file);
}

bool Selection::in_shard(uint64_t position) const {
  return options_.shards <= 1 || position % options_.shards == options_.shard - 1;
}

// A thumbnail is up to date when it exists and is not older than its picture: a picture
// written since (by a run without the gallery) makes it stale.
bool Selection::thumbnail_up_to_date(const std::string& output_name) const {
  const auto thumbnail = modified(thumbnail_path(output_name));
  const auto picture = modified(output_name);
  return thumbnail && (!picture || *thumbnail >= *picture);
}

bool Selection::in_own_shard(const PlanEntry& entry, uint64_t position) const {
  return in_shard(position) && last_of_its_file(entry);
}

Wanted Selection::wanted(const PlanEntry& entry, uint64_t position,
                         const WalkedCombination& combination, const CombinationPlan& plan,
                         bool* up_to_date) const {
  const bool refused = !plan.stays_in_output_folder;
  if (!refused && !last_of_its_file(entry))
    return Wanted::nothing;
  if (!in_shard(position))
    return Wanted::nothing;
  if (!options_.only.empty() && !matches_any(options_.only, combination_name(combination)))
    return Wanted::nothing;
  if (!refused && !options_.update) {
    // A shard keeps its log without --update: the record its picture gets holds the inputs as
    // they were before it was rendered.
    freshness_->planned(plan);
    return Wanted::picture;
  }
  if (refused || !freshness_->up_to_date(plan) || (carried_ && !carried_(plan)))
    return Wanted::picture;
  if (up_to_date != nullptr)
    *up_to_date = true;
  if (!options_.gallery || thumbnail_up_to_date(plan.output_name))
    return Wanted::nothing;
  return Wanted::thumbnail;
}

void Selection::mark(Wanted wanted, CombinationPlan* plan) const {
  if (wanted == Wanted::nothing)
    return;
  if (options_.gallery && plan->stays_in_output_folder)
    plan->thumbnail_path = thumbnail_path(plan->output_name);
  plan->write_picture = wanted == Wanted::picture;
}
