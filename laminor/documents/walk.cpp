/*
 * Supplies the class queries that select the levels of a definition, and reads default parts,
 * identifiers and name texts out of elements and walked combinations.
 */
#include "laminor/documents/walk.h"

#include "common/code_page.h"
#include "xml/xml_document.h"

LevelQueries level_queries() {
  // Filled by position, so the order of kClassLevels must match the fields of LevelQueries.
  return {class_level_query(kClassLevels[0]), class_level_query(kClassLevels[1]),
          class_level_query(kClassLevels[2]), class_level_query(kClassLevels[3]),
          class_level_query(kClassLevels[4])};
}

void append_defaults(const XmlNode& element, WalkedCombination* walked) {
  for (const XmlNode& part : select_nodes(element, kDefaultPartQuery)) {
    std::string source = attribute_text(part, "src");
    // Skipping before either push keeps the two lists in step, so one index serves both.
    if (source.empty())
      continue;
    walked->defaults.push_back(std::move(source));
    walked->default_elements.push_back(part);
  }
}

std::string class_level_query(const ClassLevel& level) {
  return "meta[@class='" + utf8_to_narrow(level.class_word, '?') + "']";
}

CombinationIds combination_ids(const WalkedCombination& combination) {
  // Needs at least one part: front() on an empty vector is undefined.
  const PartChoice& part = combination.parts.front();
  return {combination.ids, part.group_class, part.part_id};
}

namespace {

NameText name_text(const XmlNode& element, const char* attribute, const std::string& narrow) {
  if (element.empty())
    return {element, attribute, narrow, narrow_to_utf8(narrow, '?')};
  // Read again from the element, since narrow may already hold "?" for characters the code page
  // lacks.
  return {element, attribute, narrow, attribute_utf8(element, attribute)};
}

}  // namespace

std::vector<NameText> name_texts(const WalkedCombination& combination) {
  const LookIds& ids = combination.ids;
  const LookElements& at = combination.elements;
  std::vector<NameText> texts = {
      name_text(at.character, "id", ids.character_id), name_text(at.size, "id", ids.size_id),
      name_text(at.pose, "id", ids.pose_id),           name_text(at.outfit, "id", ids.outfit_id),
      name_text(at.hairstyle, "id", ids.hairstyle_id),
  };
  for (const PartChoice& part : combination.parts) {
    // The part's group is its parent element.
    XmlNode group;
    // elements.group covers just the first part, so each part looks up its own parent; without
    // one, group stays empty and name_text converts the narrow class instead.
    if (!part.element.empty()) {
      const XmlNodeList parents = select_nodes(part.element, "..");
      if (!parents.empty())
        group = parents.front();
    }
    texts.push_back(name_text(group, "class", part.group_class));
    texts.push_back(name_text(part.element, "id", part.part_id));
  }
  return texts;
}
