/*
 * Turns the layer stacks of one or more paintings into a tree of five nested levels plus a flat
 * list of pictures, and writes both out as XML. Each painting is hung below the node its ids name,
 * compared with the paintings before it, and walked from the top of its panel down; defaults and
 * parts refer to their pictures by index into the flat list. After the last painting the tree is
 * settled: missing levels are filled in and part groups move down to the hairstyles. The document
 * writers only read the result, so they belong after a plan that succeeded. The table of picture
 * paths is shared by all paintings, while stacking order and group order start afresh in each.
 */
#include "import/set_plan.h"

#include <algorithm>
#include <map>

#include "common/code_page.h"
#include "common/paths.h"
#include "common/text.h"

namespace {

struct LevelWords {
  const char* word;     // the class word of the definition document
  const char* english;  // the name an artist may give the group instead
};
// Indexed by the number of a Level, so the rows must stand in the order of the enum. Both the
// reading of group names and the writing of class words go through this table.
constexpr LevelWords kLevelWords[kLevels] = {
    {"人物", "character"}, {"サイズ", "size"},    {"ポーズ", "pose"},
    {"服装", "outfit"},    {"髪型", "hairstyle"},
};
// Stands in for a level that nothing gives, as a node's id and as a folder name: a painting
// without any ids puts its pictures below layers/default.
constexpr char kDefaultId[] = "default";

const char* level_noun(Level level) {
  return kLevelWords[static_cast<int>(level)].english;
}

// Changes A to Z only. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so
// Japanese names come through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The narrow form of a UTF-8 name; false when the narrow code page cannot hold it. Names with
// control characters are refused before, so the replacement byte marks what did not convert.
bool narrow_name(const std::string& utf8, std::string* narrow) {
  *narrow = utf8_to_narrow(utf8, '\x01');
  return narrow->find('\x01') == std::string::npos;
}

// What makes `name` unusable as a level id, a group's or a layer's name; empty when nothing.
std::string name_fault(const std::string& name) {
  if (name.empty())
    return "has no name";
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "holds a control character";
  if (name.find('+') != std::string::npos)
    return "holds \"+\", which separates the fields of laminor's output names";
  if (name.find_first_of("/\\") != std::string::npos)
    return "holds a folder separator";
  // Refused anywhere in the name, so "a..b" fails too. A single dot within a name, as in "v1.2",
  // passes this test and the next.
  if (name.find("..") != std::string::npos)
    return "holds \"..\", which would lead out of its folder";
  if (name == ".")
    return "is \".\", which names its folder";
  std::string narrow;
  if (!narrow_name(name, &narrow))
    return code_page() == CodePage::cp932 ? "cannot be written in CP932"
                                          : "cannot be written in the code page in force";
  return "";
}

// The key that two names that differ only in letter case share.
std::string case_key(const std::string& utf8) {
  std::string narrow;
  // The result is ignored because callers put the name through name_fault first. Without that,
  // characters that do not convert would all become the same marker byte, and unlike names could
  // share a key.
  narrow_name(utf8, &narrow);
  return to_lower_dbcs(narrow);
}

// For messages only: the ids alice and small give alice+small.
std::string join_ids(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids)
    joined += (joined.empty() ? "" : "+") + id;
  return joined;
}

// Quotes a name for a message in the narrow code page, with a question mark for what does not
// convert. That loses information, so the result must not serve as a key or a file name.
std::string shown(const std::string& utf8) {
  return "\"" + utf8_to_narrow(utf8, '?') + "\"";
}

// Plans one painting. The walk methods call each other down the panel tree, adding nodes below the
// scope they are given and pictures to the shared plan; a false result means the error line is set
// and ends the whole walk. The paintings, the plan, the file table and the error string belong to
// the caller and must outlive the planner.
class PaintingPlanner {
 public:
  PaintingPlanner(const std::vector<PaintingInput>& paintings, size_t index, SetPlan* plan,
                  std::map<std::string, std::string>* files, std::string* error)
      : painting_(paintings[index]), index_(index), plan_(plan), files_(files), error_(error) {}

  bool plan(LevelNode* scope, const std::vector<std::string>& chain) {
    // Earlier paintings already have their layers in the list, so this marks where the layers of
    // this one begin.
    first_layer_ = plan_->layers.size();
    if (!walk(painting_.stack->children, scope, chain, folder_of(chain), 1.0))
      return false;
    // z follows the stacking order: the panel lists the top first.
    const size_t count = plan_->layers.size() - first_layer_;
    // Layers were appended top first, so the first gets the highest value: three layers get 20, 10
    // and 0. Every painting starts again at 0, which makes z comparable only within one painting.
    for (size_t i = 0; i < count; ++i)
      plan_->layers[first_layer_ + i].z = static_cast<uint32_t>((count - 1 - i) * 10);
    return true;
  }

 private:
  std::string where(const StackEntry& entry) const {
    return format_string("%s: %s %s (%s %ld)", painting_.path.c_str(),
                         entry.group ? "group" : "layer", shown(entry.panel_path).c_str(),
                         entry.place, entry.line);
  }

  // Returns false in every case, so that a caller can set the error and leave in one statement.
  bool fail(const StackEntry& entry, const std::string& what) {
    *error_ = where(entry) + ": " + what;
    return false;
  }

  void warn(const StackEntry& entry, const std::string& what) {
    plan_->warnings.push_back(where(entry) + ": warning: " + what);
  }

  void note(const StackEntry& entry, const std::string& what) {
    plan_->notes.push_back(where(entry) + ": note: " + what);
  }

  // Gives layers/alice/small for the chain alice, small. The chain holds character, size and pose
  // ids at most; outfits and hairstyles get their folders in walk_instances.
  static std::string folder_of(const std::vector<std::string>& chain) {
    std::string folder = "layers";
    for (const std::string& id : chain)
      folder += "/" + id;
    return folder;
  }

  // Every name of one group (or the top of the panel) is usable and differs from the others
  // in more than letter case.
  bool check_names(const std::vector<StackEntry>& entries) {
    std::map<std::string, const StackEntry*> seen;
    for (const StackEntry& entry : entries) {
      // Comes before case_key, which needs a name that the narrow code page can hold. Hidden
      // entries are checked as well, so a bad name on a hidden layer still stops the import.
      const std::string fault = name_fault(entry.name);
      if (!fault.empty())
        return fail(entry, "the name " + fault + "; rename it in the layer panel");
      const auto [it, added] = seen.emplace(case_key(entry.name), &entry);
      if (!added)
        return fail(entry,
                    it->second->name == entry.name
                        ? format_string("a second %s named %s in one group",
                                        entry.group ? "group" : "layer", shown(entry.name).c_str())
                        : format_string("the name differs from %s only in letter case",
                                        shown(it->second->panel_path).c_str()));
    }
    return true;
  }

  // Only warns, so an unsupported blend mode never stops the import.
  void check_blend(const StackEntry& entry) {
    if (entry.composite_op == "svg:src-over")
      return;
    if (entry.composite_op == "svg:src-atop")
      warn(entry,
           "clipping (svg:src-atop) is not kept: the layer is drawn in full over what "
           "lies below");
    else
      warn(entry, "blend mode " + shown(entry.composite_op) +
                      " is not kept: laminor draws every layer over the one below (normal)");
  }

  // A picture file of the set for `entry` in `folder`.
  bool add_layer(const StackEntry& entry, const std::string& folder, double opacity,
                 size_t* index) {
    check_blend(entry);
    // Each part of this path has passed name_fault, in attach_painting or in check_names, so the
    // conversion below cannot meet a character it has no form for.
    const std::string src = folder + "/" + entry.name + ".png";
    std::string file;
    narrow_name(src, &file);
    // Unique names within each group do not make paths unique. Below layers/alice, a group named
    // size with a plain layer x gives layers/alice/size/x.png, and so does a layer x inside that
    // group's instance called size. The table keeps the panel path of the first, for the message.
    const auto [it, added] = files_->emplace(to_lower_dbcs(file), entry.panel_path);
    if (!added)
      return fail(entry, "its picture " + shown(src) + " is the picture of " + shown(it->second) +
                             " too (letter case aside); rename one");
    PlannedLayer layer;
    layer.painting = index_;
    // Points into the painting's stack, which therefore has to live as long as the plan is used.
    layer.entry = &entry;
    layer.file = file;
    layer.src = src;
    // The factor passed in already holds the opacity of the groups above: a layer at 0.5 in a
    // group at 0.8 gets 0.4.
    layer.opacity = opacity * entry.opacity;
    *index = plan_->layers.size();
    plan_->layers.push_back(std::move(layer));
    return true;
  }

  static LevelNode* child_with_id(LevelNode* node, const std::string& id) {
    for (LevelNode& child : node->children)
      if (case_key(child.id) == case_key(id))
        return &child;
    return nullptr;
  }

  // The node of level `level` below `scope` for instance `id`, through "default" nodes for
  // the levels between them.
  LevelNode* instance(LevelNode* scope, Level level, const std::string& id,
                      std::vector<std::string>* chain) {
    LevelNode* node = scope;
    // Runs over the levels strictly between the two. An outfit placed straight below a character
    // passes through a default size and a default pose, which are reused if they exist already.
    for (int between = static_cast<int>(scope->level) + 1; between < static_cast<int>(level);
         ++between) {
      LevelNode* next = child_with_id(node, kDefaultId);
      if (next == nullptr) {
        node->children.push_back({static_cast<Level>(between), kDefaultId, {}, {}, {}, index_});
        next = &node->children.back();
      }
      if (between <= static_cast<int>(Level::pose))
        chain->push_back(kDefaultId);
      node = next;
    }
    // check_names has compared the names within one group only. The same id can still come from a
    // second group of the same level, such as one named outfit beside one named 服装.
    if (child_with_id(node, id) != nullptr)
      return nullptr;
    node->children.push_back({level, id, {}, {}, {}, index_});
    if (level <= Level::pose)
      chain->push_back(id);
    return &node->children.back();
  }

  bool walk(const std::vector<StackEntry>& entries, LevelNode* scope,
            const std::vector<std::string>& chain, const std::string& folder, double opacity) {
    if (!check_names(entries))
      return false;
    // A hairstyle group beside an outfit group in a pose gives every outfit its hairstyles.
    const bool outfits_here =
        scope->level == Level::pose &&
        std::any_of(entries.begin(), entries.end(), [](const StackEntry& entry) {
          // An empty outfit group does not count, because it makes no outfit: hairstyles set aside
          // for the outfits would then reach none and be lost. Without outfits here they go below
          // a default outfit instead.
          return entry.group && !entry.children.empty() &&
                 class_group_level(entry.name) == Level::outfit;
        });
    LevelNode shared{Level::outfit, "", {}, {}, {}, index_};
    const StackEntry* shared_group = nullptr;
    for (const StackEntry& entry : entries) {
      if (!entry.group) {
        if (!entry.visible) {
          note(entry, "hidden; left out");
          continue;
        }
        size_t index = 0;
        if (!add_layer(entry, folder, opacity, &index))
          return false;
        // A layer lying directly in a level is always worn there: its own name serves both as the
        // class and as the default id.
        scope->defaults.push_back({entry.name, entry.name, index});
        continue;
      }
      if (entry.children.empty()) {
        warn(entry, "an empty group; left out");
        continue;
      }
      const std::optional<Level> level = class_group_level(entry.name);
      if (level == Level::hairstyle && outfits_here) {
        if (!walk_instances(entry, *level, &shared, chain, folder, opacity))
          return false;
        shared_group = &entry;
        continue;
      }
      if (level)
        if (!walk_instances(entry, *level, scope, chain, folder, opacity))
          return false;
      if (!level && !walk_part_group(entry, scope, folder, opacity))
        return false;
    }
    // Has to wait for the end of the loop, since the outfit group may stand below the hairstyle
    // group in the panel.
    return shared_group == nullptr || share_hairstyles(*shared_group, shared, scope);
  }

  // Gives every outfit of the pose `scope` the hairstyles of `shared`, from the hairstyle group
  // `group` beside them.
  bool share_hairstyles(const StackEntry& group, const LevelNode& shared, LevelNode* scope) {
    for (LevelNode& outfit : scope->children) {
      if (outfit.level != Level::outfit)
        continue;
      for (const LevelNode& hairstyle : shared.children) {
        if (child_with_id(&outfit, hairstyle.id) != nullptr)
          return fail(group, format_string("outfit %s has a hairstyle %s of its own too",
                                           shown(outfit.id).c_str(), shown(hairstyle.id).c_str()));
        // Copies the node with all below it. The copies hold the same layer indexes, so each
        // picture is planned once however many outfits use it.
        outfit.children.push_back(hairstyle);
      }
    }
    return true;
  }

  // A group named for a level: each child is one instance of that level.
  bool walk_instances(const StackEntry& group, Level level, LevelNode* scope,
                      const std::vector<std::string>& chain, const std::string& folder,
                      double opacity) {
    // Levels may only go inward. Inside a pose, a group of sizes or of poses is refused, while
    // outfits and hairstyles are accepted.
    if (level <= scope->level)
      return fail(group,
                  format_string("a group of %ss cannot stand inside a %s", level_noun(level),
                                level_noun(scope->level)) +
                      (level <= Level::pose ? " (the file name or an option gives it)" : ""));
    if (!check_names(group.children))
      return false;
    // With a single child the product is exact. With two opaque layers in a group at 0.5, the
    // painting covers the overlap by 0.5, but drawing each at 0.5 covers it by 0.75.
    if (group.opacity < 1 && group.children.size() > 1)
      warn(group,
           "its opacity is multiplied into each layer in it, which differs from the "
           "painting where they overlap");
    for (const StackEntry& child : group.children) {
      // A fresh copy for each child, because instance appends to it and siblings must not inherit
      // each other's ids.
      std::vector<std::string> inner_chain = chain;
      LevelNode* node = instance(scope, level, child.name, &inner_chain);
      if (node == nullptr)
        return fail(child, format_string("a second %s %s in one %s", level_noun(level),
                                         shown(child.name).c_str(), level_noun(scope->level)));
      // Up to the pose the folder is built from ids alone, as in layers/alice/small. Deeper levels
      // keep the group's name as well, so the outfit coat gets
      // layers/alice/small/stand/outfit/coat.
      const std::string inner = level <= Level::pose ? folder_of(inner_chain)
                                                     : folder + "/" + group.name + "/" + child.name;
      const double inner_opacity = opacity * group.opacity;
      if (!child.group) {
        size_t index = 0;
        // An instance that is a plain layer has no folder of its own; its picture lies in the
        // group's folder, such as outfit/coat.png, and becomes the one default of the new node.
        if (!add_layer(child, folder + "/" + group.name, inner_opacity, &index))
          return false;
        node->defaults.push_back({child.name, group.name, index});
        continue;
      }
      // Only a warning: the node stays in the tree, and the walk below has nothing to add to it.
      if (child.children.empty())
        warn(child, "an empty group: the " + std::string(level_noun(level)) + " has no layer");
      if (child.opacity < 1 && child.children.size() > 1)
        warn(child,
             "its opacity is multiplied into each layer in it, which differs from the "
             "painting where they overlap");
      if (!walk(child.children, node, inner_chain, inner, inner_opacity * child.opacity))
        return false;
    }
    return true;
  }

  // Any other group: each child is one part, a group flattened into one picture.
  bool walk_part_group(const StackEntry& group, LevelNode* scope, const std::string& folder,
                       double opacity) {
    // Only the group's own visibility counts. Its children become parts even when hidden, since
    // they are alternatives to choose from.
    if (!group.visible) {
      note(group, "a hidden part group; left out");
      return true;
    }
    if (!check_names(group.children))
      return false;
    check_blend(group);
    PartGroupPlan part_group;
    part_group.name = group.name;
    // Numbers the part groups in the order the walk meets them, across all levels of the painting,
    // so that settle can put groups from different levels back into panel order.
    part_group.order = order_++;
    for (const StackEntry& child : group.children) {
      size_t index = 0;
      // A child that is a group still gets one picture, under the group's name; its inner layers
      // are not added to the plan.
      if (!add_layer(child, folder + "/" + group.name, opacity * group.opacity, &index))
        return false;
      if (child.group && !check_flattened(child))
        return false;
      part_group.parts.push_back({child.name, "", index});
    }
    scope->groups.push_back(std::move(part_group));
    return true;
  }

  // The layers of a group that is flattened into one part: their names need no files, but
  // what they cannot keep is said.
  bool check_flattened(const StackEntry& group) {
    for (const StackEntry& child : group.children) {
      // A hidden layer is passed over, so its blend mode brings no warning.
      if (!child.visible)
        continue;
      check_blend(child);
      if (child.group && !check_flattened(child))
        return false;
    }
    return true;
  }

  const PaintingInput& painting_;
  size_t index_;
  SetPlan* plan_;
  // Lower-case narrow picture path to the panel path of the entry that took it, filled by all
  // paintings of the set.
  std::map<std::string, std::string>* files_;
  std::string* error_;
  size_t first_layer_ = 0;
  size_t order_ = 0;
};

// Gives every level down to the hairstyle a node ("default" where the painting has none) and
// every hairstyle the part groups of the levels above it, in panel order.
void settle(LevelNode* node, const std::vector<PartGroupPlan>& above) {
  // A copy, so that each branch adds its own groups without its siblings seeing them.
  std::vector<PartGroupPlan> groups = above;
  groups.insert(groups.end(), node->groups.begin(), node->groups.end());
  // The order numbers compared here come from one painting, because check_branch lets no painting
  // hang below another. With a pose group numbered 2 and an outfit group numbered 0, the outfit's
  // group comes first.
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const PartGroupPlan& a, const PartGroupPlan& b) { return a.order < b.order; });
  if (node->level == Level::hairstyle) {
    node->groups = std::move(groups);
    return;
  }
  // The groups now travel down in the local list. Left here as well, they would be written a
  // second time at this level.
  node->groups.clear();
  // Adds one level at a time; the recursion below then does the same for the new node until a
  // hairstyle is reached.
  if (node->children.empty())
    node->children.push_back({static_cast<Level>(static_cast<int>(node->level) + 1),
                              kDefaultId,
                              {},
                              {},
                              {},
                              node->painting});
  for (LevelNode& child : node->children)
    settle(&child, groups);
}

// Needs a settled tree, where part groups stand on hairstyles only. One hairstyle with a part
// group is enough for the whole character.
bool has_pictures(const LevelNode& node) {
  if (node.level == Level::hairstyle)
    return !node.groups.empty();
  return std::any_of(node.children.begin(), node.children.end(), has_pictures);
}

// The apostrophe needs no escape because the writers put every attribute in double quotes. Bytes
// of multi-byte characters never equal these four ASCII signs, so going byte by byte is sound.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the defaults, then the inner levels, then the part groups. In a settled tree a node has
// either inner levels or part groups, since groups are left on hairstyles alone and those have no
// children.
void write_node(const LevelNode& node, const SetPlan& plan, int depth, std::string* out) {
  const std::string indent(size_t(depth) * 2, ' ');
  *out +=
      indent + "<meta class=\"" + class_word(node.level) + "\" id=\"" + escaped(node.id) + "\">\n";
  for (const LayerUse& use : node.defaults)
    *out += indent + "  <meta class=\"" + escaped(use.klass) + "\" default=\"" + escaped(use.id) +
            "\">\n" + indent + "    <meta id=\"" + escaped(use.id) + "\" src=\"" +
            escaped(plan.layers[use.layer].src) + "\"/>\n" + indent + "  </meta>\n";
  for (const LevelNode& child : node.children)
    write_node(child, plan, depth + 1, out);
  for (const PartGroupPlan& group : node.groups) {
    *out += indent + "  <meta class=\"" + escaped(group.name) + "\">\n";
    for (const LayerUse& part : group.parts)
      *out += indent + "    <meta id=\"" + escaped(part.id) + "\" src=\"" +
              escaped(plan.layers[part.layer].src) + "\"/>\n";
    *out += indent + "  </meta>\n";
  }
  *out += indent + "</meta>\n";
}

}  // namespace

std::optional<Level> class_group_level(const std::string& name) {
  // The class word must match exactly, the English name in any ASCII case: "Outfit" gives the
  // outfit level, "outfits" gives none.
  for (int i = 0; i < kLevels; ++i)
    if (name == kLevelWords[i].word || ascii_lower(name) == kLevelWords[i].english)
      return static_cast<Level>(i);
  return std::nullopt;
}

const char* class_word(Level level) {
  return kLevelWords[static_cast<int>(level)].word;
}

bool ids_from_file_name(const std::string& path, std::array<std::optional<std::string>, 3>* ids,
                        std::string* error) {
  const std::string stem = narrow_to_utf8(path_stem(path_filename(path)), '?');
  const std::vector<std::string> fields = split_string(stem, "+");
  // The array has room for three ids, so this test also guards the copying loop below.
  if (fields.size() > 3) {
    *error = format_string(
        "%s: the file name has %zu fields; name it "
        "<character>+<size>+<pose>.ora (or .psd), or give --character, --size and "
        "--pose",
        path.c_str(), fields.size());
    return false;
  }
  // Only the ids that have a field are set; the others keep what the caller had in them. The
  // fields are not checked here but in attach_painting.
  for (size_t i = 0; i < fields.size(); ++i)
    (*ids)[i] = fields[i];
  return true;
}

namespace {

// The node of the painting's outermost level that its file name or the options do not give,
// made with the levels above it; its ids in `chain`. Null with the line in `error` for an id
// that cannot be a name.
LevelNode* attach_painting(const PaintingInput& painting, size_t index, SetPlan* plan,
                           std::vector<std::string>* chain, std::string* error) {
  // The innermost level that is given decides the depth. With only a size given, the character
  // becomes "default" and the painting hangs at the size; with no id at all it hangs at a default
  // character.
  int last = 0;
  for (int level = 0; level < 3; ++level)
    if (painting.ids[level])
      last = level;
  std::vector<LevelNode>* nodes = &plan->characters;
  LevelNode* scope = nullptr;
  for (int level = 0; level <= last; ++level) {
    // Only an id that is absent becomes the default. One that is present but empty stays empty and
    // is refused by name_fault.
    const std::string id = painting.ids[level].value_or(kDefaultId);
    const std::string fault = name_fault(id);
    if (!fault.empty()) {
      *error =
          format_string("%s: the %s %s %s", painting.path.c_str(),
                        level_noun(static_cast<Level>(level)), shown(id).c_str(), fault.c_str());
      return nullptr;
    }
    // Keeps this painting's own spelling, which goes into its folder, whereas the node found below
    // keeps the spelling of the painting that made it.
    chain->push_back(id);
    scope = nullptr;
    // Paintings share nodes here: alice+small and Alice+large end up as two sizes of one
    // character.
    for (LevelNode& node : *nodes)
      if (case_key(node.id) == case_key(id))
        scope = &node;
    if (scope == nullptr) {
      nodes->push_back({static_cast<Level>(level), id, {}, {}, {}, index});
      scope = &nodes->back();
    }
    nodes = &scope->children;
  }
  return scope;
}

// A painting is a branch of its own: no two give the same character, size and pose, and none
// holds another's. `attached` maps the case keys of each painting's ids to its index.
bool check_branch(const std::vector<PaintingInput>& paintings, size_t index,
                  const std::vector<std::string>& chain,
                  std::map<std::vector<std::string>, size_t>* attached, std::string* error) {
  const PaintingInput& painting = paintings[index];
  std::vector<std::string> key;
  for (const std::string& id : chain)
    key.push_back(case_key(id));
  const auto [it, added] = attached->emplace(key, index);
  if (!added) {
    *error = format_string("%s: %s comes from %s already", painting.path.c_str(),
                           shown(join_ids(chain)).c_str(), paintings[it->second].path.c_str());
    return false;
  }
  // Looks at the paintings attached so far. Each pair is compared when its later member arrives,
  // so the order in which paintings are given does not matter.
  for (const auto& [other, j] : *attached) {
    // Two different keys of equal length cannot contain one another, so only unequal lengths need
    // the prefix test.
    if (j == index || other.size() == key.size())
      continue;
    const std::vector<std::string>& inner = other.size() > key.size() ? other : key;
    const std::vector<std::string>& outer = other.size() > key.size() ? key : other;
    // With alice attached and alice+small arriving, the shorter key is the beginning of the longer
    // one, so both would fill the same branch and the pair is refused.
    if (!std::equal(outer.begin(), outer.end(), inner.begin()))
      continue;
    *error = format_string(
        "%s: it and %s are both below %s; give each painting its character, size and pose",
        painting.path.c_str(), paintings[j].path.c_str(),
        shown(join_ids({chain.begin(), chain.begin() + outer.size()})).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool plan_set(const std::vector<PaintingInput>& paintings, SetPlan* plan, std::string* error) {
  std::map<std::string, std::string> files;
  std::map<std::vector<std::string>, size_t> attached;
  // Stops at the first fault and leaves in the plan what was added until then, unsettled; a caller
  // must not use the plan after false.
  for (size_t i = 0; i < paintings.size(); ++i) {
    std::vector<std::string> chain;
    // The pointer leads into vectors that the next painting may enlarge, so it is used for this
    // painting only.
    LevelNode* scope = attach_painting(paintings[i], i, plan, &chain, error);
    if (scope == nullptr || !check_branch(paintings, i, chain, &attached, error))
      return false;
    PaintingPlanner planner(paintings, i, plan, &files, error);
    if (!planner.plan(scope, chain))
      return false;
  }
  // Paintings can share a character, so settling waits until the last one has added its sizes and
  // poses. The check for pictures comes after it, as it looks for part groups on the hairstyles.
  for (LevelNode& character : plan->characters)
    settle(&character, {});
  for (const LevelNode& character : plan->characters)
    if (!has_pictures(character))
      plan->warnings.push_back(format_string(
          "%s: warning: no part group anywhere, so laminor makes no picture of character %s: "
          "put the parts to choose from in a group",
          paintings[character.painting].path.c_str(), shown(character.id).c_str()));
  return true;
}

std::string definition_document(const SetPlan& plan) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- Written by laminor-import. -->\n"
      "<bs_define model=\"layered\" alpha=\"straight\">\n";
  for (const LevelNode& character : plan.characters)
    write_node(character, plan, 1, &out);
  return out + "</bs_define>\n";
}

std::string layer_list_document(const SetPlan& plan, const std::vector<PaintingInput>& paintings) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bs_layer_files>\n";
  // A painting without layers still gets an empty layer set, so the sets stay in step with the
  // list of paintings.
  for (size_t i = 0; i < paintings.size(); ++i) {
    std::vector<const PlannedLayer*> layers;
    for (const PlannedLayer& layer : plan.layers)
      if (layer.painting == i)
        layers.push_back(&layer);
    // The plan holds layers top first; ascending z turns that round, so the lowest layer is
    // written first.
    std::stable_sort(layers.begin(), layers.end(),
                     [](const PlannedLayer* a, const PlannedLayer* b) { return a->z < b->z; });
    out += "  <layerset>\n";
    for (const PlannedLayer* layer : layers)
      out += "    <layer src=\"" + escaped(layer->src) + "\" z=\"" + std::to_string(layer->z) +
             "\"/>\n";
    out += "  </layerset>\n";
  }
  return out + "</bs_layer_files>\n";
}
