// The definition document's structure as --check reads it: class words, levels that find
// nothing, defaults where the model reads them or not.
#include "laminor/check/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/code_page.h"
#include "common/dir_search.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/image_files.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"
#include "laminor/documents/walk.h"
#include "laminor/models/document_model.h"
#include "laminor/plan/selection.h"
#include "laminor/render/compose.h"
#include "laminor/render/load_layer.h"
#include "laminor/run/machine_limits.h"
#include "xml/xml_document.h"

namespace {

// ---- The documents' structure: class words, levels that find nothing, defaults ----

// The index in kClassLevels of the class word `narrow_class` is, if it is one.
std::optional<size_t> class_word_level(const std::string& narrow_class) {
  for (size_t level = 0; level < std::size(kClassLevels); ++level)
    if (narrow_class == narrow_word(level))
      return level;
  return std::nullopt;
}

// "a pose (class "ポーズ")".
std::string level_phrase(size_t level) {
  const char* name = kClassLevels[level].name;
  return format_string("%s %s (class \"%s\")", *name == 'o' ? "an" : "a", name,
                       narrow_word(level).c_str());
}

// What holds the children of a level: the root element, or a level's element.
std::string parent_phrase(size_t child_level) {
  return child_level == 0 ? std::string("the root element") : level_phrase(child_level - 1);
}

// Whether the document's model reads a default on an element where one of `level` is expected,
// that is on a child of a `level - 1` element (in the designed model only under a pose).
bool default_read_under(const DocumentModel& model, size_t level) {
  return level >= 1 && model.reads_defaults_at(static_cast<DefinitionLevel>(level - 1));
}

// Finds what the walk passes over in the definition document: the problems go to `problems`.
class StructureCheck {
 public:
  StructureCheck(const DocumentModel& model, std::vector<CheckProblem>* problems)
      : model_(model), problems_(problems) {}

  // The children of `parent`, which should be of level `level` (0: characters under the root).
  // Returns how many are.
  size_t check_level(const XmlNode& parent, size_t level) {
    size_t found = 0;
    for (const XmlNode& child : select_nodes(parent, "meta")) {
      const std::string child_class = attribute_text(child, "class");
      const bool names_default = !attribute_text(child, "default").empty();
      const bool read_default = names_default && default_read_under(model_, level);
      if (child_class == narrow_word(level)) {
        ++found;
        check_element(child, level);
      } else if (!read_default) {
        check_stray(child, child_class, level);
      }
      if (read_default)
        check_default(child);
      else if (names_default)
        unread_default(child, parent_phrase(level), "");
    }
    return found;
  }

 private:
  void add(const XmlNode& element, CheckKind kind, std::string message) {
    problems_->push_back(
        {kDefinitionDocument, element_line(element), Severity::warning, kind, std::move(message)});
  }

  // An element of `level`: what lies under it.
  void check_element(const XmlNode& element, size_t level) {
    const std::string id = attribute_text(element, "id");
    if (level + 1 < std::size(kClassLevels)) {
      if (check_level(element, level + 1) == 0)
        add(element, CheckKind::empty_level,
            format_string("%s %s holds no %s: nothing under it is composited",
                          kClassLevels[level].name, quoted(id).c_str(),
                          level_phrase(level + 1).c_str()));
      return;
    }
    check_hairstyle(element, id);
  }

  void check_hairstyle(const XmlNode& hairstyle, const std::string& id) {
    size_t groups = 0;
    for (const XmlNode& group : select_nodes(hairstyle, "meta")) {
      // In the layered model a child that names a default is a default layer, not a group.
      if (!attribute_text(group, "default").empty() &&
          model_.reads_defaults_at(DefinitionLevel::hairstyle)) {
        check_default(group);
        continue;
      }
      ++groups;
      check_group(group);
    }
    if (groups == 0)
      add(hairstyle, CheckKind::empty_level,
          format_string("hairstyle %s holds no part group: nothing under it is composited",
                        quoted(id).c_str()));
  }

  void check_group(const XmlNode& group) {
    const std::string group_class = attribute_text(group, "class");
    if (!attribute_text(group, "default").empty())
      unread_default(group, level_phrase(4),
                     ": this element is a part group, and each of its "
                     "children a part composited on its own");
    if (const std::optional<size_t> level = class_word_level(group_class))
      add(group, CheckKind::class_word,
          format_string("%s under a hairstyle is taken as a part group, its children as parts: "
                        "%ss belong under %s",
                        level_phrase(*level).c_str(), kClassLevels[*level].name,
                        parent_phrase(*level).c_str()));
    size_t parts = 0;
    for (const XmlNode& part : select_nodes(group, "meta")) {
      ++parts;
      if (!attribute_text(part, "default").empty())
        unread_default(part, "a part group", "");
    }
    if (parts == 0)
      add(group, CheckKind::empty_level,
          format_string("part group %s holds no part: nothing of it is composited",
                        quoted(group_class).c_str()));
  }

  // A child of a pose that names a default: one of its children should carry that id.
  void check_default(const XmlNode& holder) {
    const std::string wanted = attribute_text(holder, "default");
    std::string ids;
    for (const XmlNode& child : select_nodes(holder, "meta")) {
      const std::string id = attribute_text(child, "id");
      if (id == wanted)
        return;
      ids += (ids.empty() ? "" : ", ") + quoted(id);
    }
    add(holder, CheckKind::default_no_child,
        format_string("default %s names no child (%s): no default layer comes from here",
                      quoted(wanted).c_str(),
                      ids.empty() ? "it has no child meta" : ("the ids are " + ids).c_str()));
  }

  void unread_default(const XmlNode& element, const std::string& under, const char* outcome) {
    add(element, CheckKind::default_unread,
        format_string("default %s is never read under %s, only on a child of a pose%s",
                      quoted(attribute_text(element, "default")).c_str(), under.c_str(), outcome));
  }

  // A child where a `level` element is expected that is none.
  void check_stray(const XmlNode& child, const std::string& child_class, size_t level) {
    if (const std::optional<size_t> other = class_word_level(child_class)) {
      add(child, CheckKind::class_word,
          format_string("%s under %s is never reached: %ss belong under %s",
                        level_phrase(*other).c_str(), parent_phrase(level).c_str(),
                        kClassLevels[*other].name, parent_phrase(*other).c_str()));
      return;
    }
    const std::optional<ClassWordMiss> miss = class_word_near_miss(child_class);
    if (!miss)
      return;
    const std::string word = format_string("%s (%s)", quoted(narrow_word(miss->level)).c_str(),
                                           kClassLevels[miss->level].name);
    std::string what = *miss->how == '\0'
                           ? "is not " + word
                           : "is " + word + " " + miss->how + ", which the walk does not read";
    if (miss->level != level)
      what += format_string(", and %ss belong under %s", kClassLevels[miss->level].name,
                            parent_phrase(miss->level).c_str());
    add(child, CheckKind::class_word,
        format_string("class %s %s: this element and everything under it are never reached",
                      quoted(child_class).c_str(), what.c_str()));
  }

  const DocumentModel& model_;
  std::vector<CheckProblem>* problems_;
};

}  // namespace

std::vector<CheckProblem> check_structure(const XmlDocument& definition) {
  std::vector<CheckProblem> problems;
  StructureCheck(declared_model(definition), &problems)
      .check_level(definition.document_element(), 0);
  return problems;
}
