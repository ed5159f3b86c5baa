#include "laminor/walk.h"

#include "common/code_page.h"
#include "xml/xml_document.h"

namespace {

// The class words of the definition document, in UTF-8: character, size, pose, outfit and
// hairstyle.
constexpr char kCharacterClass[] = "人物";
constexpr char kSizeClass[] = "サイズ";
constexpr char kPoseClass[] = "ポーズ";
constexpr char kOutfitClass[] = "服装";
constexpr char kHairstyleClass[] = "髪型";

// Every child meta element of the pose that names a default, and each one's own children
// whose id is that default.
constexpr char kDefaultPartQuery[] = "meta[@default]/meta[@id=../@default]";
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

std::string class_query(const char* class_word_utf8) {
  return "meta[@class='" + utf8_to_narrow(class_word_utf8, '?') + "']";
}

Queries make_queries() {
  return {class_query(kCharacterClass), class_query(kSizeClass), class_query(kPoseClass),
          class_query(kOutfitClass), class_query(kHairstyleClass)};
}

// The src of every default part of the pose, in selection order; empty ones are left out.
std::vector<std::string> default_list(const XmlNode& pose) {
  std::vector<std::string> defaults;
  for (const XmlNode& part : select_nodes(pose, kDefaultPartQuery)) {
    std::string source = attribute_text(part, "src");
    if (!source.empty())
      defaults.push_back(source);
  }
  return defaults;
}

// The layered model's part groups: every child of a hairstyle that names no default.
constexpr char kLayeredGroupQuery[] = "meta[not(@default)]";

// The levels above the parts, outermost first: how each is selected, and where its id goes.
struct Level {
  std::string Queries::*query;
  std::string LookIds::*id;
};
constexpr Level kLevels[] = {
    {&Queries::character, &LookIds::character_id}, {&Queries::size, &LookIds::size_id},
    {&Queries::pose, &LookIds::pose_id},           {&Queries::outfit, &LookIds::outfit_id},
    {&Queries::hairstyle, &LookIds::hairstyle_id},
};

// The parts of one part group, each with its group's class.
std::vector<PartChoice> group_parts(const XmlNode& group) {
  std::vector<PartChoice> parts;
  const std::string group_class = attribute_text(group, "class");
  for (const XmlNode& part : select_nodes(group, kAnyMetaQuery))
    parts.push_back({group_class, attribute_text(part, "id"), attribute_text(part, "src")});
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
      const size_t outer_defaults = walked_.defaults.size();
      for (std::string& source : default_list(element))
        walked_.defaults.push_back(std::move(source));
      const bool go_on =
          level + 1 < std::size(kLevels)
              ? visit(select_nodes(element, queries_.*kLevels[level + 1].query), level + 1)
              : combine(element);
      walked_.defaults.resize(outer_defaults);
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
      if (!parts.empty())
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

void walk_combinations(const XmlDocument& definition, const Composer& compose) {
  const Queries queries = make_queries();
  if (declared_model(definition) == DefinitionModel::layered) {
    LayeredWalk(queries, compose).visit(definition.select_nodes(queries.character), 0);
    return;
  }
  WalkedCombination walked;
  LookIds& ids = walked.ids;
  walked.parts.resize(1);
  PartChoice& choice = walked.parts.front();
  for (const XmlNode& character : definition.select_nodes(queries.character)) {
    ids.character_id = attribute_text(character, "id");
    for (const XmlNode& size : select_nodes(character, queries.size)) {
      ids.size_id = attribute_text(size, "id");
      for (const XmlNode& pose : select_nodes(size, queries.pose)) {
        ids.pose_id = attribute_text(pose, "id");
        walked.defaults = default_list(pose);
        for (const XmlNode& outfit : select_nodes(pose, queries.outfit)) {
          ids.outfit_id = attribute_text(outfit, "id");
          for (const XmlNode& hairstyle : select_nodes(outfit, queries.hairstyle)) {
            ids.hairstyle_id = attribute_text(hairstyle, "id");
            for (const XmlNode& group : select_nodes(hairstyle, kAnyMetaQuery)) {
              choice.group_class = attribute_text(group, "class");
              for (const XmlNode& part : select_nodes(group, kAnyMetaQuery)) {
                choice.part_id = attribute_text(part, "id");
                choice.source = attribute_text(part, "src");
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
