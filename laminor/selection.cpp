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

// The key under which output names that name one file meet. Names are compared byte for byte
// here; names that differ only where the file system takes them for one are not yet met.
std::string same_file_key(const std::string& output_name) {
  return output_name;
}

}  // namespace

std::string thumbnail_path(const std::string& output_name) {
  const size_t folder = std::string(kOutputFolder).size() + 1;
  return output_name.substr(0, folder) + thumbnail_name(output_name.substr(folder));
}

Selection::Selection(const RunOptions& options, const XmlDocument& definition,
                     FreshnessCheck* freshness)
    : options_(options), freshness_(freshness) {
  if (options.shards <= 1 && !options.update)
    return;
  uint64_t position = 0;
  walk_combinations(definition, [this, &position](const WalkedCombination& combination) {
    last_position_[same_file_key(output_name(combination, options_.format))] = position++;
    return true;
  });
}

bool Selection::last_of_its_file(uint64_t position, const std::string& output_name) const {
  return last_position_.at(same_file_key(output_name)) == position;
}

bool Selection::in_shard(uint64_t position, const std::string& output_name) const {
  if (options_.shards <= 1)
    return true;
  return position % options_.shards == options_.shard - 1 &&
         last_of_its_file(position, output_name);
}

bool Selection::in_own_shard(uint64_t position, const WalkedCombination& combination) const {
  return options_.shards <= 1 || in_shard(position, output_name(combination, options_.format));
}

Wanted Selection::wanted(uint64_t position, const WalkedCombination& combination,
                         const CombinationPlan& plan, bool* up_to_date) const {
  if (!in_shard(position, plan.output_name))
    return Wanted::nothing;
  if (!options_.only.empty() &&
      (!plan.stays_in_output_folder || !matches_any(options_.only, combination_name(combination))))
    return Wanted::nothing;
  if (!options_.update || !plan.stays_in_output_folder)
    return Wanted::picture;
  // The last combination of a file decides whether it is up to date, whatever the order in
  // which the earlier ones would have been put in place.
  if (!last_of_its_file(position, plan.output_name))
    return Wanted::nothing;
  if (!freshness_->up_to_date(plan))
    return Wanted::picture;
  if (up_to_date != nullptr)
    *up_to_date = true;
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
