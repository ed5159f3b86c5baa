#include "laminor/walk.h"

#include "common/code_page.h"
#include "xml/xml_document.h"

namespace {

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

// Appends the src of every default part of `element` (a pose in the designed model, any level
// in the layered one), in selection order, and the elements they come from; empty ones are
// left out.
void append_defaults(const XmlNode& element, WalkedCombination* walked) {
  for (const XmlNode& part : select_nodes(element, kDefaultPartQuery)) {
    std::string source = attribute_text(part, "src");
    if (source.empty())
      continue;
    walked->defaults.push_back(std::move(source));
    walked->default_elements.push_back(part);
  }
}

// The pose's default parts alone, as the designed model reads them.
void take_defaults(const XmlNode& pose, WalkedCombination* walked) {
  walked->defaults.clear();
  walked->default_elements.clear();
  append_defaults(pose, walked);
}

// The levels above the parts, outermost first: how each is selected, and where its id goes.
struct Level {
  std::string Queries::*query;
  std::string LookIds::*id;
  XmlNode LookElements::*element;
};
constexpr Level kLevels[] = {
    {&Queries::character, &LookIds::character_id, &LookElements::character},
    {&Queries::size, &LookIds::size_id, &LookElements::size},
    {&Queries::pose, &LookIds::pose_id, &LookElements::pose},
    {&Queries::outfit, &LookIds::outfit_id, &LookElements::outfit},
    {&Queries::hairstyle, &LookIds::hairstyle_id, &LookElements::hairstyle},
};

// The parts of one part group, each with its group's class.
std::vector<PartChoice> group_parts(const XmlNode& group) {
  std::vector<PartChoice> parts;
  const std::string group_class = attribute_text(group, "class");
  for (const XmlNode& part : select_nodes(group, kAnyMetaQuery))
    parts.push_back({group_class, attribute_text(part, "id"), attribute_text(part, "src"), part});
  return parts;
}

// Moves `chosen` to the next choice of one part per group, the last group changing fastest;
// false once every choice has been made.
bool next_choice(const std::vector<std::vector<PartChoice>>& groups, std::vector<size_t>* chosen) {
  for (size_t group = groups.size(); group-- > 0;) {
    if (++(*chosen)[group] < groups[group].size())
      return true;
    (*chosen)[group] = 0;
  }
  return false;
}

// The walk of a document in the layered model: every level adds its default layers to those
// of the levels around it, and each hairstyle gives the product of its non-empty part groups.
class LayeredWalk {
 public:
  LayeredWalk(const Queries& queries, const Composer& compose)
      : queries_(queries), compose_(compose) {
    walked_.model = DefinitionModel::layered;
  }

  // Visits `elements` of level `level` and everything below them; false once the composer has
  // ended the walk.
  bool visit(const XmlNodeList& elements, size_t level) {
    for (const XmlNode& element : elements) {
      walked_.ids.*kLevels[level].id = attribute_text(element, "id");
      walked_.elements.*kLevels[level].element = element;
      const size_t outer_defaults = walked_.defaults.size();
      append_defaults(element, &walked_);
      const bool go_on =
          level + 1 < std::size(kLevels)
              ? visit(select_nodes(element, queries_.*kLevels[level + 1].query), level + 1)
              : combine(element);
      walked_.defaults.resize(outer_defaults);
      walked_.default_elements.resize(outer_defaults);
      if (!go_on)
        return false;
    }
    return true;
  }

 private:
  // Hands over every choice of one part from each non-empty part group of the hairstyle.
  bool combine(const XmlNode& hairstyle) {
    std::vector<std::vector<PartChoice>> groups;
    for (const XmlNode& group : select_nodes(hairstyle, kLayeredGroupQuery)) {
      std::vector<PartChoice> parts = group_parts(group);
      if (parts.empty())
        continue;
      if (groups.empty())
        walked_.elements.group = group;
      groups.push_back(std::move(parts));
    }
    if (groups.empty())
      return true;
    std::vector<size_t> chosen(groups.size(), 0);
    walked_.parts.resize(groups.size());
    do {
      for (size_t group = 0; group < groups.size(); ++group)
        walked_.parts[group] = groups[group][chosen[group]];
      if (!compose_(walked_))
        return false;
    } while (next_choice(groups, &chosen));
    return true;
  }

  const Queries& queries_;
  const Composer& compose_;
  WalkedCombination walked_;
};

}  // namespace

std::string class_level_query(const ClassLevel& level) {
  return "meta[@class='" + utf8_to_narrow(level.class_word, '?') + "']";
}

void walk_combinations(const XmlDocument& definition, const Composer& compose) {
  const Queries queries = make_queries();
  if (declared_model(definition) == DefinitionModel::layered) {
    LayeredWalk(queries, compose).visit(definition.select_nodes(queries.character), 0);
    return;
  }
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

namespace {

NameText name_text(const XmlNode& element, const char* attribute, const std::string& narrow) {
  if (element.empty())
    return {element, attribute, narrow, narrow_to_utf8(narrow, '?')};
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
