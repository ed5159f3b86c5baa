#pragma once

#include <cstdint>

#include "laminor/plan/run_plan.h"

/// How many combinations a walk yields, and how many of them a selection takes.
struct WalkCensus {
  uint64_t combinations = 0;
  uint64_t selected = 0;
};

/// Counts the combinations of a whole plan and those whose entries the run wants.
WalkCensus take_census(const RunPlan& plan);
