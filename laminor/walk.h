#pragma once

#include <functional>
#include <string>
#include <vector>

#include "laminor/catalogue.h"

class XmlDocument;

/// The identifiers a combination's output name is made of, as the walk read them.
struct CombinationIds {
  std::string character_id;
  std::string size_id;
  std::string pose_id;
  std::string outfit_id;
  std::string hairstyle_id;
  std::string group_class;
  std::string part_id;
};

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
