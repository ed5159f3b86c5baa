/*
 * Walks every combination of the document and plans each one, because the selection decides from
 * the plan, then returns the two counts.
 */
#include "laminor/census.h"

#include "laminor/compose.h"
#include "laminor/layered_plan.h"
#include "laminor/own_output.h"
#include "laminor/walk.h"

WalkCensus take_census(const XmlDocument& definition, LayerSetCatalogue catalogue,
                       const Selection& selection, OutputFormat format) {
  WalkCensus census;
  OwnOutputCheck own_output;
  walk_combinations(definition, [&](const WalkedCombination& combination) {
    CombinationPlan plan =
        plan_walked_combination(output_name(combination, format), combination, catalogue);
    plan.reads_own_output = own_output.reads_own_output(plan);
    if (selection.wanted(census.combinations, combination, plan) != Wanted::nothing)
      ++census.selected;
    // Raised only after the selection has seen it, so positions count from 0 and include
    // combinations not taken.
    ++census.combinations;
    return true;
  });
  return census;
}
