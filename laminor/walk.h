#pragma once

#include <functional>
#include <string>
#include <vector>

#include "laminor/combination_ids.h"
#include "laminor/definition_model.h"

class XmlDocument;

/// One part of a combination: the class of its part group, its id and its layer source name.
struct PartChoice {
  std::string group_class;
  std::string part_id;
  std::string source;
};

/// A combination as the walk meets it.
struct WalkedCombination {
  LookIds ids;
  /// Its parts, one of each part group it draws from: one in the designed model, where a
  /// combination is one part of one group; one of every non-empty group in the layered model.
  std::vector<PartChoice> parts;
  /// The default list: the src of each default part, in selection order; in the layered model
  /// those of every level from the character to the hairstyle, outermost first.
  std::vector<std::string> defaults;
  /// The model the definition document declares, which decides how the combination stacks.
  DefinitionModel model = DefinitionModel::designed;
};

/// What the walk hands every combination to. It returns false to end the walk there.
using Composer = std::function<bool(const WalkedCombination& combination)>;

/// Visits every character, size, pose, outfit, hairstyle, part group and part of the
/// definition document in document order and calls `compose` once per part, until `compose`
/// returns false. A document whose root declares the layered model instead gets one call per
/// choice of one part from every non-empty part group of a hairstyle (the product of the groups
/// in document order, the last group changing fastest).
void walk_combinations(const XmlDocument& definition, const Composer& compose);

/// The seven identifiers of a combination of the document's model (its first part's).
CombinationIds combination_ids(const WalkedCombination& combination);
