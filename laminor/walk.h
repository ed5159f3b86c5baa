#pragma once

#include <functional>
#include <string>
#include <vector>

#include "laminor/catalogue.h"
#include "laminor/combination_ids.h"

class XmlDocument;

/// What the walk hands every part to: the output name, the part's layer source name, the
/// pose's default list, the catalogue and the identifiers of the name. It returns false to end
/// the walk there.
using Composer = std::function<bool(const std::string& output_name, const std::string& part_source,
                                    const std::vector<std::string>& defaults,
                                    LayerSetCatalogue& catalogue, const CombinationIds& ids)>;

/// Visits every character, size, pose, outfit, hairstyle, part group and part of the
/// definition document in document order and calls `compose` once per part with the name
/// "merged/<character>+<size>+<pose>+<outfit>+<hairstyle>+<group class>+<part>.bmp", until
/// `compose` returns false.
void walk_combinations(const XmlDocument& definition, LayerSetCatalogue& catalogue,
                       const Composer& compose);
