#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class XmlDocument;

/// One layer set: layer source name (compared byte for byte) to stacking order z.
using LayerSet = std::unordered_map<std::string, uint32_t>;

/// The layer sets of the layer list document, one per layerset element, in document order.
struct LayerSetCatalogue {
  std::vector<LayerSet> sets;
};

/// Builds the catalogue from the layerset children of the layer list document's root element.
LayerSetCatalogue build_catalogue(const XmlDocument& layer_list);

/// The first set in catalogue order that holds `name`, or null.
LayerSet* find_layer_set(LayerSetCatalogue& catalogue, const std::string& name);

/// The z stored for `name` in `set`; a name the set lacks is added to it with z 0.
uint32_t z_of(LayerSet& set, const std::string& name);
