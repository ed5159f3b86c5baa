/*
 * Finds layer sets whose stacking order has no effect because an earlier set already holds the
 * same part. The constructor pairs each catalogue set with the line of its element. For a
 * combination, the first set holding its first part becomes the reference, and later holders are
 * planned one at a time and compared with it.
 */
#include "laminor/check/check_layer_sets.h"

#include "common/text.h"
#include "laminor/documents/output_format.h"
#include "laminor/models/document_model.h"
#include "xml/xml_document.h"

namespace {

// The layers of `combination` bottom first, as `set` alone would stack them.
std::vector<std::string> stack_in(const WalkedCombination& combination, const LayerSet& set) {
  // With a single set in the catalogue, no other set can influence the plan.
  LayerSetCatalogue alone;
  alone.sets.push_back(set);
  const CombinationPlan plan =
      plan_walked_combination(output_name(combination, OutputFormat::bmp), combination, alone);
  std::vector<std::string> stack = {plan.part_source};
  stack.insert(stack.end(), plan.layers.begin(), plan.layers.end());
  return stack;
}

}  // namespace

LayerSetLines::LayerSetLines(const XmlDocument& layer_list) {
  const LayerSetCatalogue catalogue = build_catalogue(layer_list);
  const XmlNodeList elements = layer_list.select_nodes("layerset");
  auto element = elements.begin();
  for (const LayerSet& set : catalogue.sets) {
    sets_.push_back({element != elements.end() ? element_line(*element) : 0, set});
    if (element != elements.end())
      ++element;
  }
}

std::optional<CheckProblem> LayerSetLines::ignored_set(const WalkedCombination& combination) const {
  if (combination.parts.empty())
    return std::nullopt;
  const std::string& source = combination.parts.front().source;
  const Set* decides = nullptr;
  std::vector<std::string> decided;
  for (const Set& set : sets_) {
    if (set.layers.count(source) == 0)
      continue;
    if (decides == nullptr) {
      decides = &set;
      decided = stack_in(combination, set.layers);
      continue;
    }
    // An equal order changes nothing, so the search goes on; only the first differing set is
    // returned.
    if (stack_in(combination, set.layers) == decided)
      continue;
    CheckProblem problem;
    problem.document = kLayerListDocument;
    problem.line = set.line;
    problem.severity = Severity::warning;
    problem.kind = CheckKind::layer_set;
    problem.message = format_string(
        "this layer set holds src %s and would stack its layers in another order, but the layer "
        "set at line %ld holds it first and alone decides: this one is ignored for it",
        quoted(source).c_str(), decides->line);
    return problem;
  }
  return std::nullopt;
}
