#pragma once

#include <cstdint>

#include "laminor/catalogue.h"
#include "laminor/output_format.h"
#include "laminor/selection.h"

class XmlDocument;

/// How many combinations a walk yields, and how many of them a selection takes.
struct WalkCensus {
  uint64_t combinations = 0;
  uint64_t selected = 0;
};

/// Counts the combinations of `definition` and those `selection` takes, named in `format`.
/// They are planned on a copy of the catalogue, so that the run's own planning starts from the
/// document's sets.
WalkCensus take_census(const XmlDocument& definition, LayerSetCatalogue catalogue,
                       const Selection& selection, OutputFormat format);
