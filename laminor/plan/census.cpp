/*
 * Tallies a plan in one pass over its half-open position range.
 */
#include "laminor/plan/census.h"

WalkCensus take_census(const RunPlan& plan) {
  WalkCensus census;
  for (uint64_t position = plan.begin(); position < plan.end(); ++position) {
    ++census.combinations;
    // Unwanted entries still count as combinations.
    if (plan.entry(position).wanted != Wanted::nothing)
      ++census.selected;
  }
  return census;
}
