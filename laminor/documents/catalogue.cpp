#include "laminor/documents/catalogue.h"

#include <cstdint>
#include <limits>

#include "common/text.h"
#include "xml/xml_document.h"

namespace {

// The stacking order as a 32-bit C library's atol gives it, kept as its two's-complement
// pattern ("-1" gives 4294967295). A value beyond the signed 32-bit range saturates at the
// nearer end, as that atol does: "4294967296" gives 2147483647 and "-3000000000" gives
// 2147483648 (the pattern of -2147483648), so a huge positive z still orders below every
// negative one.
uint32_t parse_z(const std::string& text) {
  int64_t value = parse_atol(text);
  if (value > std::numeric_limits<int32_t>::max())
    value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    value = std::numeric_limits<int32_t>::min();
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

LayerSetCatalogue build_catalogue(const XmlDocument& layer_list) {
  LayerSetCatalogue catalogue;
  for (const XmlNode& layerset : layer_list.select_nodes("layerset")) {
    LayerSet set;
    for (const XmlNode& layer : select_nodes(layerset, "layer")) {
      // A later z for the same source name within one set replaces the earlier one.
      set[attribute_text(layer, "src")] = parse_z(attribute_text(layer, "z"));
    }
    catalogue.sets.push_back(std::move(set));
  }
  return catalogue;
}

LayerSet* find_layer_set(LayerSetCatalogue& catalogue, const std::string& name) {
  for (LayerSet& set : catalogue.sets) {
    if (set.count(name) != 0)
      return &set;
  }
  return nullptr;
}

uint32_t z_of(LayerSet& set, const std::string& name) {
  return set.try_emplace(name, 0).first->second;
}
