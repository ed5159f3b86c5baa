#pragma once

#include <string>
#include <vector>

#include "laminor/catalogue.h"

/// Stacks the part's picture and the pose's default layers in z order, composites them and
/// writes the picture under `output_name`. Ends the process on a fatal error.
void compose_combination(const std::string& output_name, const std::string& part_source,
                         const std::vector<std::string>& defaults, LayerSetCatalogue& catalogue);
