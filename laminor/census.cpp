#include "laminor/census.h"

#include "laminor/compose.h"
#include "laminor/layered_plan.h"
#include "laminor/walk.h"

WalkCensus take_census(const XmlDocument& definition, LayerSetCatalogue catalogue,
                       const Selection& selection, OutputFormat format) {
  WalkCensus census;
  walk_combinations(definition, [&](const WalkedCombination& combination) {
    const CombinationPlan plan =
        plan_walked_combination(output_name(combination, format), combination, catalogue);
    if (selection.wanted(census.combinations, combination, plan) != Wanted::nothing)
      ++census.selected;
    ++census.combinations;
    return true;
  });
  return census;
}
