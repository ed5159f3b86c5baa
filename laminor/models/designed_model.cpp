/*
 * Walks a definition through nested loops from character to part and hands one combination to the
 * composer for each part. A single WalkedCombination is refilled in place: each loop overwrites
 * its own id and element, and the pose loop also replaces the default layers, so the inner loops
 * see the values of the elements around them. Counting, planning and canvas sources follow the
 * same rule of one part per combination.
 */
#include "laminor/models/document_model.h"
#include "xml/xml_document.h"

namespace {

// The pose's default parts alone, as the designed model reads them.
void take_defaults(const XmlNode& pose, WalkedCombination* walked) {
  // append_defaults adds to the lists, so without clearing both, a second pose would also get the
  // first pose's layers.
  walked->defaults.clear();
  walked->default_elements.clear();
  append_defaults(pose, walked);
}

// Default layers under a pose only; every part is a combination of its own, the bottom of its
// stack.
class DesignedModel : public DocumentModel {
 public:
  void walk(const XmlDocument& definition, const Composer& compose) const override {
    const LevelQueries queries = level_queries();
    WalkedCombination walked;
    walked.model = this;
    LookIds& ids = walked.ids;
    LookElements& at = walked.elements;
    // Sized once before the reference below is taken; resizing the vector later in the walk could
    // leave that reference dangling.
    walked.parts.resize(1);
    PartChoice& choice = walked.parts.front();
    for (const XmlNode& character : definition.select_nodes(queries.character)) {
      ids.character_id = attribute_text(character, "id");
      at.character = character;
      for (const XmlNode& size : select_nodes(character, queries.size)) {
        ids.size_id = attribute_text(size, "id");
        at.size = size;
        for (const XmlNode& pose : select_nodes(size, queries.pose)) {
          ids.pose_id = attribute_text(pose, "id");
          at.pose = pose;
          // Read once per pose, since the outfits and hairstyles below it share the same defaults.
          take_defaults(pose, &walked);
          for (const XmlNode& outfit : select_nodes(pose, queries.outfit)) {
            ids.outfit_id = attribute_text(outfit, "id");
            at.outfit = outfit;
            for (const XmlNode& hairstyle : select_nodes(outfit, queries.hairstyle)) {
              ids.hairstyle_id = attribute_text(hairstyle, "id");
              at.hairstyle = hairstyle;
              for (const XmlNode& group : select_nodes(hairstyle, kAnyMetaQuery)) {
                choice.group_class = attribute_text(group, "class");
                at.group = group;
                for (const XmlNode& part : select_nodes(group, kAnyMetaQuery)) {
                  choice.part_id = attribute_text(part, "id");
                  choice.source = attribute_text(part, "src");
                  choice.element = part;
                  // Returning here leaves all seven loops at once, so no further part is visited
                  // after the composer says stop.
                  if (!compose(walked))
                    return;
                }
              }
            }
          }
        }
      }
    }
  }

  uint64_t hairstyle_combinations(const XmlNode& hairstyle) const override {
    uint64_t sum = 0;
    // Groups of 3, 0 and 2 parts give 5: an empty group adds nothing, matching the calls that walk
    // makes.
    for (const XmlNode& group : select_nodes(hairstyle, kAnyMetaQuery))
      sum += select_nodes(group, kAnyMetaQuery).size();  // Bounded by the document's size.
    return sum;
  }

  CombinationPlan plan(const std::string& output_name, const WalkedCombination& combination,
                       LayerSetCatalogue& catalogue) const override {
    // Needs at least one part; walk meets this by sizing the list to one.
    return plan_combination(output_name, combination.parts.front().source, combination.defaults,
                            catalogue);
  }

  // The part and the defaults: the part is the combination's only one.
  std::vector<const std::string*> canvas_sources(
      const WalkedCombination& combination) const override {
    // The pointers lead into `combination`, so they are good only while it lives and its lists are
    // unchanged.
    std::vector<const std::string*> sources;
    if (!combination.parts.empty())
      sources.push_back(&combination.parts.front().source);
    for (const std::string& source : combination.defaults)
      sources.push_back(&source);
    return sources;
  }

  bool reads_defaults_at(DefinitionLevel level) const override {
    return level == DefinitionLevel::pose;
  }
};

}  // namespace

const DocumentModel& designed_model() {
  // Static, so the model pointer that a walk stores in its combination stays valid after the walk
  // returns.
  static const DesignedModel model;
  return model;
}
