#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "laminor/check/check.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/walk.h"

class XmlDocument;

/// The layer sets of the layer list document with the lines of their elements, to tell which
/// set stacks a combination and which others hold its part too.
class LayerSetLines {
 public:
  explicit LayerSetLines(const XmlDocument& layer_list);

  /// A warning (of the layer list document, at the ignored set's line) when a set after the
  /// first that holds the first part of `combination` would stack its layers in another order
  /// than that first set, which alone decides: one set per source is meant, and the order the
  /// other gives (a per-pose set, say) has no effect. One message per set and source, however
  /// many combinations use it. None otherwise.
  std::optional<CheckProblem> ignored_set(const WalkedCombination& combination) const;

 private:
  struct Set {
    long line = 0;
    LayerSet layers;
  };
  std::vector<Set> sets_;
};
