#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/ora_stack.h"

/// The five levels of the definition document, outermost first.
enum class Level { character = 0, size, pose, outfit, hairstyle };
inline constexpr int kLevels = 5;

/// The level a group's name makes it a group of instances of: the class word as laminor reads
/// it (人物, サイズ, ポーズ, 服装, 髪型) or its English name in any letter case (character,
/// size, pose, outfit, hairstyle); none for any other name.
std::optional<Level> class_group_level(const std::string& name);

/// The class word of a level as the definition document writes it.
const char* class_word(Level level);

/// What one painting gives the set: its name for messages, its character, size and pose where
/// its file name or the options give them (UTF-8), and its stack.
struct PaintingInput {
  std::string path;
  std::array<std::optional<std::string>, 3> ids;  ///< character, size, pose
  const OraStack* stack = nullptr;
};

/// The character, size and pose that a file named `<character>+<size>+<pose>.ora` gives (fewer
/// fields give the outer levels only), in UTF-8 from the narrow file name; false with the line
/// in `error` for a name of more than three fields.
bool ids_from_file_name(const std::string& path, std::array<std::optional<std::string>, 3>* ids,
                        std::string* error);

/// One picture file of the set: a layer, or a group inside a part group flattened into one.
struct PlannedLayer {
  size_t painting = 0;  ///< index into the paintings
  const StackEntry* entry = nullptr;
  std::string file;  ///< narrow, relative to the set: "layers/…/<name>.png"
  std::string src;   ///< the same in UTF-8, as the documents hold it
  uint32_t z = 0;
  double opacity = 1;  ///< its own and that of every group above it
};

/// One layer that a level or a part group uses.
struct LayerUse {
  std::string id;     ///< UTF-8
  std::string klass;  ///< the class of a default's element (UTF-8)
  size_t layer = 0;   ///< index into the planned layers
};

struct PartGroupPlan {
  std::string name;  ///< UTF-8
  size_t order = 0;  ///< where the group stands in its painting's panel, from the top
  std::vector<LayerUse> parts;
};

/// One element of the definition document's level tree.
struct LevelNode {
  Level level = Level::character;
  std::string id;  ///< UTF-8
  std::vector<LayerUse> defaults;
  std::vector<PartGroupPlan> groups;  ///< only on hairstyles once planned
  std::vector<LevelNode> children;
  size_t painting = SIZE_MAX;  ///< the painting that made it, where one did
};

/// The whole set: the layers, the characters, and what was found on the way.
struct SetPlan {
  std::vector<PlannedLayer> layers;
  std::vector<LevelNode> characters;
  std::vector<std::string> warnings;  ///< what the set keeps otherwise than painted
  std::vector<std::string> notes;     ///< what was left out as the convention says
};

/// Maps the paintings' stacks to a set by the import convention, checking every name (in the
/// narrow code page in force); false with the line in `error` (naming the painting and the
/// layer's path in its panel) at the first fault.
bool plan_set(const std::vector<PaintingInput>& paintings, SetPlan* plan, std::string* error);

/// The definition document of the set (model="layered", alpha="straight"), UTF-8.
std::string definition_document(const SetPlan& plan);
/// The layer list: one layer set per painting, its layers by z, UTF-8.
std::string layer_list_document(const SetPlan& plan, const std::vector<PaintingInput>& paintings);
