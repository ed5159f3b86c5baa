#pragma once

#include <functional>
#include <string>
#include <vector>

#include "laminor/documents/combination_ids.h"
#include "xml/xml_document.h"

/// One part of a combination: the class of its part group, its id and its layer source name.
struct PartChoice {
  std::string group_class;
  std::string part_id;
  std::string source;
  /// The part element itself.
  XmlNode element = {};
};

/// The elements of the levels above the parts that a combination comes from.
struct LookElements {
  XmlNode character;
  XmlNode size;
  XmlNode pose;
  XmlNode outfit;
  XmlNode hairstyle;
  /// The part group of the first part.
  XmlNode group;
};

class DocumentModel;

/// A combination as the walk meets it.
struct WalkedCombination {
  LookIds ids;
  /// Its parts, one of each part group it draws from: one in the designed model, where a
  /// combination is one part of one group; one of every non-empty group in the layered model.
  std::vector<PartChoice> parts;
  /// The default list: the src of each default part, in selection order; in the layered model
  /// those of every level from the character to the hairstyle, outermost first.
  std::vector<std::string> defaults;
  /// The elements whose src the default list holds, in the same order.
  std::vector<XmlNode> default_elements = {};
  LookElements elements = {};
  /// The model the walk was made in (the one the definition document declares), which decides
  /// how the combination stacks and which of its layers span its canvas.
  const DocumentModel* model = nullptr;
};

/// One level of the definition document that is chosen by its class word.
struct ClassLevel {
  /// The class word, in UTF-8.
  const char* class_word;
  /// What the level is, in English ("pose").
  const char* name;
};

/// The five levels chosen by class word, from the character to the hairstyle, each a child of
/// the one before (the character a child of the root element).
inline constexpr ClassLevel kClassLevels[] = {
    {"人物", "character"}, {"サイズ", "size"},    {"ポーズ", "pose"},
    {"服装", "outfit"},    {"髪型", "hairstyle"},
};

/// The query that selects the child meta elements of the level's class word, in the narrow
/// code page.
std::string class_level_query(const ClassLevel& level);

/// The query that selects a pose's default parts: each child meta element of the pose that
/// names a default, and each one's own children whose id is that default.
inline constexpr char kDefaultPartQuery[] = "meta[@default]/meta[@id=../@default]";

/// The layered model's part groups: every child of a hairstyle that names no default.
inline constexpr char kLayeredGroupQuery[] = "meta[not(@default)]";

/// Part groups in the designed model, and parts in either: every child meta element.
inline constexpr char kAnyMetaQuery[] = "meta";

/// What the walk hands every combination to. It returns false to end the walk there.
using Composer = std::function<bool(const WalkedCombination& combination)>;

/// The queries of the five levels chosen by class word, in the narrow code page, made once per
/// walk so that the class words match the document in either code page.
struct LevelQueries {
  std::string character;
  std::string size;
  std::string pose;
  std::string outfit;
  std::string hairstyle;
};

/// The levels' queries in the code page in force.
LevelQueries level_queries();

/// Appends the src of every default part of `element` (a pose in the designed model, any level
/// in the layered one), in selection order, and the elements they come from; empty ones are
/// left out.
void append_defaults(const XmlNode& element, WalkedCombination* walked);

/// One of the texts that a combination's output name is made of, as the walk read it and as the
/// document writes it.
struct NameText {
  /// The element that holds it; empty when the combination carries none (it was not walked).
  XmlNode element;
  /// The attribute that holds it: "id", or "class" for a part group.
  const char* attribute = "id";
  /// Narrow text in the code page in force, as the walk read it: a character that the code
  /// page cannot hold is "?".
  std::string narrow;
  /// The document's own text, UTF-8 with every character kept (without an element: `narrow`
  /// converted).
  std::string utf8;
};

/// The texts of a combination's output name, in the order the name joins them: the ids of the
/// character, size, pose, outfit and hairstyle, then of each part its group's class and its id.
std::vector<NameText> name_texts(const WalkedCombination& combination);

/// The seven identifiers of a combination of the document's model (its first part's).
CombinationIds combination_ids(const WalkedCombination& combination);
