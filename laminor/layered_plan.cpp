#include "laminor/layered_plan.h"

#include <algorithm>
#include <cstdint>

namespace {

// One layer of the stack with its stacking order.
struct StackEntry {
  uint32_t z;
  std::string source;
};

}  // namespace

CombinationPlan plan_layered_combination(const std::string& output_name,
                                         const std::vector<PartChoice>& parts,
                                         const std::vector<std::string>& defaults,
                                         LayerSetCatalogue& catalogue) {
  // The first part's designed plan without defaults gives the name checks and whether a set
  // holds it; a name that leads outside is refused before any z is looked up.
  CombinationPlan plan = plan_combination(output_name, parts.front().source, {}, catalogue);
  if (!plan.stays_in_output_folder)
    return plan;
  LayerSet* set = find_layer_set(catalogue, parts.front().source);
  std::vector<StackEntry> stack;
  stack.reserve(parts.size() + defaults.size());
  auto add = [&stack, set](const std::string& source) {
    stack.push_back({set != nullptr ? z_of(*set, source) : 0, source});
  };
  for (const PartChoice& part : parts)
    add(part.source);
  for (const std::string& source : defaults)
    add(source);
  std::stable_sort(stack.begin(), stack.end(),
                   [](const StackEntry& a, const StackEntry& b) { return a.z < b.z; });
  plan.part_source = std::move(stack.front().source);
  plan.part_z = stack.front().z;
  for (size_t i = 1; i < stack.size(); ++i) {
    plan.layers.push_back(std::move(stack[i].source));
    plan.layer_z.push_back(stack[i].z);
  }
  return plan;
}

CombinationPlan plan_walked_combination(const std::string& output_name,
                                        const WalkedCombination& combination,
                                        LayerSetCatalogue& catalogue) {
  if (combination.model == DefinitionModel::layered)
    return plan_layered_combination(output_name, combination.parts, combination.defaults,
                                    catalogue);
  return plan_combination(output_name, combination.parts.front().source, combination.defaults,
                          catalogue);
}
