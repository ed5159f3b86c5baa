#include "laminor/models/layered_model.h"

#include <algorithm>
#include <cstdint>

#include "common/checked.h"
#include "laminor/models/document_model.h"
#include "xml/xml_document.h"

namespace {

// One layer of the stack with its stacking order.
struct StackEntry {
  uint32_t z;
  std::string source;
};

// The levels above the parts, outermost first: how each is selected, and where its id goes.
struct Level {
  std::string LevelQueries::*query;
  std::string LookIds::*id;
  XmlNode LookElements::*element;
};
constexpr Level kLevels[] = {
    {&LevelQueries::character, &LookIds::character_id, &LookElements::character},
    {&LevelQueries::size, &LookIds::size_id, &LookElements::size},
    {&LevelQueries::pose, &LookIds::pose_id, &LookElements::pose},
    {&LevelQueries::outfit, &LookIds::outfit_id, &LookElements::outfit},
    {&LevelQueries::hairstyle, &LookIds::hairstyle_id, &LookElements::hairstyle},
};

// The parts of one part group, each with its group's class.
std::vector<PartChoice> group_parts(const XmlNode& group) {
  std::vector<PartChoice> parts;
  const std::string group_class = attribute_text(group, "class");
  for (const XmlNode& part : select_nodes(group, kAnyMetaQuery))
    parts.push_back({group_class, attribute_text(part, "id"), attribute_text(part, "src"), part});
  return parts;
}

// Moves `chosen` to the next choice of one part per group, the last group changing fastest;
// false once every choice has been made.
bool next_choice(const std::vector<std::vector<PartChoice>>& groups, std::vector<size_t>* chosen) {
  for (size_t group = groups.size(); group-- > 0;) {
    if (++(*chosen)[group] < groups[group].size())
      return true;
    (*chosen)[group] = 0;
  }
  return false;
}

// The walk of a document in the layered model: every level adds its default layers to those
// of the levels around it, and each hairstyle gives the product of its non-empty part groups.
class LayeredWalk {
 public:
  LayeredWalk(const LevelQueries& queries, const Composer& compose)
      : queries_(queries), compose_(compose) {
    walked_.model = &layered_model();
  }

  // Visits `elements` of level `level` and everything below them; false once the composer has
  // ended the walk.
  bool visit(const XmlNodeList& elements, size_t level) {
    for (const XmlNode& element : elements) {
      walked_.ids.*kLevels[level].id = attribute_text(element, "id");
      walked_.elements.*kLevels[level].element = element;
      const size_t outer_defaults = walked_.defaults.size();
      append_defaults(element, &walked_);
      const bool go_on =
          level + 1 < std::size(kLevels)
              ? visit(select_nodes(element, queries_.*kLevels[level + 1].query), level + 1)
              : combine(element);
      walked_.defaults.resize(outer_defaults);
      walked_.default_elements.resize(outer_defaults);
      if (!go_on)
        return false;
    }
    return true;
  }

 private:
  // Hands over every choice of one part from each non-empty part group of the hairstyle.
  bool combine(const XmlNode& hairstyle) {
    std::vector<std::vector<PartChoice>> groups;
    for (const XmlNode& group : select_nodes(hairstyle, kLayeredGroupQuery)) {
      std::vector<PartChoice> parts = group_parts(group);
      if (parts.empty())
        continue;
      if (groups.empty())
        walked_.elements.group = group;
      groups.push_back(std::move(parts));
    }
    if (groups.empty())
      return true;
    std::vector<size_t> chosen(groups.size(), 0);
    walked_.parts.resize(groups.size());
    do {
      for (size_t group = 0; group < groups.size(); ++group)
        walked_.parts[group] = groups[group][chosen[group]];
      if (!compose_(walked_))
        return false;
    } while (next_choice(groups, &chosen));
    return true;
  }

  const LevelQueries& queries_;
  const Composer& compose_;
  WalkedCombination walked_;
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

namespace {

// Default layers at every level from the character to the hairstyle; a combination takes one
// part of every non-empty part group, and every layer stacks by its own z.
class LayeredModel : public DocumentModel {
 public:
  void walk(const XmlDocument& definition, const Composer& compose) const override {
    const LevelQueries queries = level_queries();
    LayeredWalk(queries, compose).visit(definition.select_nodes(queries.character), 0);
  }

  // The product of the sizes of its non-empty part groups.
  uint64_t hairstyle_combinations(const XmlNode& hairstyle) const override {
    uint64_t product = 0;
    for (const XmlNode& group : select_nodes(hairstyle, kLayeredGroupQuery)) {
      const uint64_t parts = select_nodes(group, kAnyMetaQuery).size();
      if (parts == 0)
        continue;
      if (product == 0)
        product = 1;
      if (!checked_mul(product, parts, &product))
        return UINT64_MAX;
    }
    return product;
  }

  CombinationPlan plan(const std::string& output_name, const WalkedCombination& combination,
                       LayerSetCatalogue& catalogue) const override {
    return plan_layered_combination(output_name, combination.parts, combination.defaults,
                                    catalogue);
  }

  // Every chosen part and the defaults.
  std::vector<const std::string*> canvas_sources(
      const WalkedCombination& combination) const override {
    std::vector<const std::string*> sources;
    for (const PartChoice& part : combination.parts)
      sources.push_back(&part.source);
    for (const std::string& source : combination.defaults)
      sources.push_back(&source);
    return sources;
  }

  bool reads_defaults_at(DefinitionLevel) const override { return true; }
};

}  // namespace

const DocumentModel& layered_model() {
  static const LayeredModel model;
  return model;
}
