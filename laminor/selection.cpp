#include "laminor/selection.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/dir_search.h"
#include "common/paths.h"
#include "laminor/gallery.h"
#include "laminor/output_folder.h"
#include "laminor/output_format.h"

namespace {

bool matches_any(const std::vector<std::string>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&name](const std::string& pattern) { return wildcard_match(pattern, name); });
}

}  // namespace

std::string thumbnail_path(const std::string& output_name) {
  const size_t folder = std::string(kOutputFolder).size() + 1;
  return output_name.substr(0, folder) + thumbnail_name(output_name.substr(folder));
}

Selection::Selection(const RunOptions& options, const XmlDocument& definition,
                     FreshnessCheck* freshness)
    : options_(options), freshness_(freshness) {
  if (options.shards <= 1)
    return;
  uint64_t position = 0;
  walk_combinations(definition, [this, &position](const WalkedCombination& combination) {
    last_position_[combination_name(combination)] = position++;
    return true;
  });
}

bool Selection::in_shard(uint64_t position, const std::string& name) const {
  if (options_.shards <= 1)
    return true;
  return position % options_.shards == options_.shard - 1 && last_position_.at(name) == position;
}

bool Selection::in_own_shard(uint64_t position, const WalkedCombination& combination) const {
  return options_.shards <= 1 || in_shard(position, combination_name(combination));
}

Wanted Selection::wanted(uint64_t position, const WalkedCombination& combination,
                         const CombinationPlan& plan) const {
  const std::string name = combination_name(combination);
  if (!in_shard(position, name))
    return Wanted::nothing;
  if (!options_.only.empty() && (!plan.stays_in_output_folder || !matches_any(options_.only, name)))
    return Wanted::nothing;
  if (!options_.update || !plan.stays_in_output_folder || !freshness_->up_to_date(plan))
    return Wanted::picture;
  if (!options_.gallery || std::filesystem::exists(kernel_path(thumbnail_path(plan.output_name))))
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
