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

}  // namespace

void walk_combinations(const XmlDocument& definition, const Composer& compose) {
  const Queries queries = make_queries();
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
