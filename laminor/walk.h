#pragma once

#include <functional>
#include <string>
#include <vector>

#include "laminor/catalogue.h"
#include "laminor/combination_ids.h"

class XmlDocument;

/// What the walk hands every part to: the identifiers of the combination's name, the part's
/// layer source name, the pose's default list and the catalogue. It returns false to end the
/// walk there.
using Composer =
    std::function<bool(const CombinationIds& ids, const std::string& part_source,
                       const std::vector<std::string>& defaults, LayerSetCatalogue& catalogue)>;

/// Visits every character, size, pose, outfit, hairstyle, part group and part of the
/// definition document in document order and calls `compose` once per part, until `compose`
/// returns false.
void walk_combinations(const XmlDocument& definition, LayerSetCatalogue& catalogue,
                       const Composer& compose);
