#include "laminor/walk.h"

#include "common/code_page.h"
#include "xml/xml_document.h"

namespace {

// Part groups and parts: every child meta element, whatever its class.
constexpr char kAnyMetaQuery[] = "meta";

// The typed queries in the narrow code page, made once per walk so that the class words match
// the document in either code page.
struct Queries {
  std::string character;
  std::string size;
  std::string pose;
  std::string outfit;
  std::string hairstyle;
};

Queries make_queries() {
  return {class_level_query(kClassLevels[0]), class_level_query(kClassLevels[1]),
          class_level_query(kClassLevels[2]), class_level_query(kClassLevels[3]),
          class_level_query(kClassLevels[4])};
}

// The src of every default part of the pose, in selection order, and the elements they come
// from; empty ones are left out.
void take_defaults(const XmlNode& pose, WalkedCombination* walked) {
  walked->defaults.clear();
  walked->default_elements.clear();
  for (const XmlNode& part : select_nodes(pose, kDefaultPartQuery)) {
    std::string source = attribute_text(part, "src");
    if (source.empty())
      continue;
    walked->defaults.push_back(std::move(source));
    walked->default_elements.push_back(part);
  }
}

}  // namespace

std::string class_level_query(const ClassLevel& level) {
  return "meta[@class='" + utf8_to_narrow(level.class_word, '?') + "']";
}

void walk_combinations(const XmlDocument& definition, const Composer& compose) {
  const Queries queries = make_queries();
  WalkedCombination walked;
  LookIds& ids = walked.ids;
  LookElements& at = walked.elements;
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

CombinationIds combination_ids(const WalkedCombination& combination) {
  const PartChoice& part = combination.parts.front();
  return {combination.ids, part.group_class, part.part_id};
}
