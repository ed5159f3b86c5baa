#pragma once

#include <string>
#include <vector>

#include "laminor/documents/catalogue.h"
#include "laminor/documents/walk.h"
#include "laminor/render/compose.h"

/// Plans a combination of the layered model. Every chosen part and every default layer takes
/// its z from the first set that holds the first chosen part (names the set lacks join it with
/// z 0, which later combinations see), or z 0 when no set holds it (the combination then
/// prints the layer-set warning). The layers are ordered by unsigned z; equal z keeps the
/// chosen parts in group order, then the defaults in list order. The lowest is the canvas,
/// the others are drawn over it in that order. `parts` must not be empty.
CombinationPlan plan_layered_combination(const std::string& output_name,
                                         const std::vector<PartChoice>& parts,
                                         const std::vector<std::string>& defaults,
                                         LayerSetCatalogue& catalogue);
