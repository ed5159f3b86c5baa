/*
 * Keeps the combinations of a walk in compact form and rebuilds them on demand. plan_walk plans
 * each combination as the walk meets it and passes it to add, which turns names, look and parts
 * into indices into shared tables and appends one entry. combination, output_name and plan go the
 * other way, from indices back to full values. Positions keep their meaning when drop_before
 * removes entries, because first_, part_base_ and stack_base_ move along; the shared tables never
 * shrink.
 */
#include "laminor/plan/run_plan.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "laminor/documents/output_key.h"
#include "laminor/models/document_model.h"
#include "laminor/render/own_output.h"
#include "laminor/render/pose_canvas.h"

namespace {

// Table indices are 32-bit: a plan past that many distinct names, looks, parts or layers is
// beyond what this program plans.
uint32_t checked_index(size_t size) {
  if (size >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("the run's plan is too large");
  return static_cast<uint32_t>(size);
}

}  // namespace

uint32_t RunPlan::name_index(const std::string& name) {
  const auto found = name_index_.find(name);
  if (found != name_index_.end())
    return found->second;
  const uint32_t index = checked_index(names_.size());
  names_.push_back(name);
  name_index_.emplace(names_.back(), index);
  return index;
}

uint32_t RunPlan::look_index(const WalkedCombination& combination) {
  const void* key = combination.elements.hairstyle.identity();
  // An element without an identity cannot be looked up again, so it gets a new look on each call
  // and no index entry.
  if (key != nullptr) {
    const auto found = look_index_.find(key);
    if (found != look_index_.end())
      return found->second;
  }
  PlanLook look;
  look.ids = combination.ids;
  look.defaults = combination.defaults;
  look.default_elements = combination.default_elements;
  look.elements = combination.elements;
  look.elements.group = XmlNode();
  look.model = combination.model;
  const std::string pose = pose_key(combination.ids);
  // last_pose_ still belongs to the entry before this one, as add updates it after this call. The
  // first look always opens a pose: poses_ becomes 1 and the look gets pose 0.
  if (looks_.empty() || pose != last_pose_)
    ++poses_;
  look.pose = poses_ - 1;
  const uint32_t index = checked_index(looks_.size());
  looks_.push_back(std::move(look));
  if (key != nullptr)
    look_index_.emplace(key, index);
  return index;
}

uint32_t RunPlan::part_index(const PartChoice& part, XmlNode group) {
  const void* key = part.element.identity();
  if (key != nullptr) {
    const auto found = part_index_.find(key);
    if (found != part_index_.end()) {
      // Only the first part of a combination comes with a group. A part first met in a later place
      // is stored without one and gets it here once it leads a combination.
      if (parts_[found->second].group.empty())
        parts_[found->second].group = group;
      return found->second;
    }
  }
  const uint32_t index = checked_index(parts_.size());
  parts_.push_back({name_index(part.group_class), name_index(part.part_id), name_index(part.source),
                    part.element, group});
  if (key != nullptr)
    part_index_.emplace(key, index);
  return index;
}

uint64_t RunPlan::add(const WalkedCombination& combination, const CombinationPlan& plan) {
  PlanEntry entry;
  entry.look = look_index(combination);
  const std::string pose = pose_key(combination.ids);
  if (!entries_.empty() && pose != last_pose_)
    entries_.back().set(PlanEntry::last_of_pose);
  last_pose_ = pose;
  // Counted from the start of the walk, dropped items included: with 10 dropped and 5 held the
  // next index is 15, and readers subtract part_base_ to reach slot 5.
  entry.parts = part_base_ + part_refs_.size();
  entry.part_count = checked_index(combination.parts.size());
  for (size_t i = 0; i < combination.parts.size(); ++i)
    part_refs_.push_back(
        part_index(combination.parts[i], i == 0 ? combination.elements.group : XmlNode()));
  entry.bottom = name_index(plan.part_source);
  if (plan.part_z) {
    entry.set(PlanEntry::has_bottom_z);
    entry.bottom_z = *plan.part_z;
  }
  entry.stack = stack_base_ + stack_.size();
  entry.stack_count = checked_index(plan.layers.size());
  // A layer with no matching z in layer_z is stored with 0, so plan returns both lists at equal
  // length.
  for (size_t i = 0; i < plan.layers.size(); ++i)
    stack_.push_back({name_index(plan.layers[i]), i < plan.layer_z.size() ? plan.layer_z[i] : 0});
  entry.set(PlanEntry::layer_set_found, plan.layer_set_found);
  entry.set(PlanEntry::stays_in_output_folder, plan.stays_in_output_folder);
  entry.set(PlanEntry::reads_own_output, plan.reads_own_output);
  // Provisional: a new entry counts as the last of its file until mark_last_of_files clears the
  // flag on those that a later one repeats.
  entry.set(PlanEntry::last_of_file);
  entries_.push_back(entry);
  return end() - 1;
}

void RunPlan::walked_all() {
  walk_over_ = true;
  if (!entries_.empty())
    entries_.back().set(PlanEntry::last_of_pose);
}

void RunPlan::mark_last_of_files() {
  // From the last position back, the first combination met of each file is its last. Files are
  // told apart by a hash of their key and, where two positions share a hash, by the keys
  // themselves, so that no key string is kept per combination.
  std::unordered_map<uint64_t, uint64_t> last;        // hash to the position that is last
  std::unordered_multimap<uint64_t, uint64_t> other;  // more keys with the same hash
  const std::hash<std::string> hash;
  // The test compares before it decrements, so the body sees end() - 1 down to begin(). For files
  // A, B, A at positions 0, 1, 2, positions 2 and 1 keep the flag and 0 loses it.
  for (uint64_t position = end(); position-- > begin();) {
    const std::string key = output_key(output_name(position));
    const uint64_t code = hash(key);
    const auto [found, fresh] = last.emplace(code, position);
    bool repeat = false;
    if (!fresh) {
      repeat = output_key(output_name(found->second)) == key;
      const auto [from, to] = other.equal_range(code);
      for (auto it = from; it != to && !repeat; ++it)
        repeat = output_key(output_name(it->second)) == key;
      if (!repeat)
        other.emplace(code, position);
    }
    entry(position).set(PlanEntry::last_of_file, !repeat);
  }
}

WalkedCombination RunPlan::combination(uint64_t position) const {
  const PlanEntry& at = entry(position);
  const PlanLook& from = looks_[at.look];
  WalkedCombination combination;
  combination.ids = from.ids;
  combination.defaults = from.defaults;
  combination.default_elements = from.default_elements;
  combination.elements = from.elements;
  combination.model = from.model;
  for (uint32_t i = 0; i < at.part_count; ++i) {
    const PlanPart& part = parts_[part_refs_[at.parts - part_base_ + i]];
    combination.parts.push_back(
        {names_[part.group_class], names_[part.part_id], names_[part.source], part.element});
    // The look holds no group, since look_index took it out; part_index keeps it with the part
    // that leads the combination.
    if (i == 0)
      combination.elements.group = part.group;
  }
  return combination;
}

std::string RunPlan::output_name(uint64_t position) const {
  const PlanEntry& at = entry(position);
  const LookIds& ids = looks_[at.look].ids;
  // Rebuilt from the tables on each call, as entries hold no name. One part p of class g under ids
  // a, b, c, d, e gives a+b+c+d+e+g+p between folder and extension.
  std::string name = std::string(kOutputFolder) + "/" + ids.character_id + "+" + ids.size_id + "+" +
                     ids.pose_id + "+" + ids.outfit_id + "+" + ids.hairstyle_id;
  for (uint32_t i = 0; i < at.part_count; ++i) {
    const PlanPart& part = parts_[part_refs_[at.parts - part_base_ + i]];
    name += "+" + names_[part.group_class] + "+" + names_[part.part_id];
  }
  return name + format_info(format_).extension;
}

CombinationPlan RunPlan::plan(uint64_t position) const {
  const PlanEntry& at = entry(position);
  CombinationPlan plan;
  plan.output_name = output_name(position);
  plan.part_source = names_[at.bottom];
  if (at.has(PlanEntry::has_bottom_z))
    plan.part_z = at.bottom_z;
  for (uint32_t i = 0; i < at.stack_count; ++i) {
    plan.layers.push_back(names_[stack_[at.stack - stack_base_ + i].name]);
    plan.layer_z.push_back(stack_[at.stack - stack_base_ + i].z);
  }
  plan.layer_set_found = at.has(PlanEntry::layer_set_found);
  plan.stays_in_output_folder = at.has(PlanEntry::stays_in_output_folder);
  plan.reads_own_output = at.has(PlanEntry::reads_own_output);
  plan.walk_position = position;
  return plan;
}

void RunPlan::drop_before(uint64_t position) {
  // A position past the end empties the plan and leaves first_ at the old end(), so the next add
  // continues the numbering.
  while (first_ < position && !entries_.empty()) {
    entries_.pop_front();
    ++first_;
  }
  // The front entry's offsets name the first items still needed; with no entry left, all are
  // dropped. With part_base_ 4 and a front entry starting at 7, three references go and the base
  // becomes 7.
  const uint64_t parts = entries_.empty() ? part_base_ + part_refs_.size() : entries_.front().parts;
  const uint64_t stack = entries_.empty() ? stack_base_ + stack_.size() : entries_.front().stack;
  part_refs_.erase(part_refs_.begin(),
                   part_refs_.begin() + static_cast<ptrdiff_t>(parts - part_base_));
  stack_.erase(stack_.begin(), stack_.begin() + static_cast<ptrdiff_t>(stack - stack_base_));
  part_base_ = parts;
  stack_base_ = stack;
}

bool plan_walk(const XmlDocument& definition, LayerSetCatalogue& catalogue,
               OwnOutputCheck* own_output, RunPlan* plan,
               const std::function<bool(uint64_t position)>& planned) {
  bool whole = true;
  walk_combinations(definition, [&](const WalkedCombination& combination) {
    CombinationPlan planned_one =
        plan_walked_combination(output_name(combination, plan->format()), combination, catalogue);
    if (own_output != nullptr)
      planned_one.reads_own_output = own_output->reads_own_output(planned_one);
    const uint64_t position = plan->add(combination, planned_one);
    // Kept outside the lambda so that the code after the walk knows whether the callback ended it.
    whole = !planned || planned(position);
    return whole;
  });
  if (whole)
    plan->walked_all();
  return whole;
}
