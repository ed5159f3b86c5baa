#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "laminor/documents/catalogue.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/walk.h"
#include "laminor/render/compose.h"

class OwnOutputCheck;
class XmlDocument;

/// What a run does with one combination of its plan.
enum class Wanted : uint8_t {
  nothing,
  /// The picture, and its thumbnail with the gallery.
  picture,
  /// The thumbnail alone: the picture is up to date, but its thumbnail is missing.
  thumbnail,
};

/// One combination of the run's plan, as compact as the walk allows: its look, its parts and
/// its stack are indices into the plan's tables, which hold every id, name and source once,
/// however many combinations share it. sizeof(PlanEntry) is 40 bytes; each part choice adds 4
/// and each layer over the bottom one 8.
struct PlanEntry {
  uint64_t parts = 0;        // the first of its part choices in the plan's list
  uint64_t stack = 0;        // the first of the layers over the bottom one in the plan's list
  uint32_t look = 0;         // RunPlan's look: the ids, defaults and elements above the parts
  uint32_t part_count = 0;   //
  uint32_t stack_count = 0;  //
  uint32_t bottom = 0;       // the name of the bottom layer: the part, or the lowest layer
  uint32_t bottom_z = 0;     // its z, when has_bottom_z
  uint16_t flags = 0;
  Wanted wanted = Wanted::picture;

  enum Flag : uint16_t {
    has_bottom_z = 1 << 0,
    layer_set_found = 1 << 1,
    stays_in_output_folder = 1 << 2,
    reads_own_output = 1 << 3,
    last_of_pose = 1 << 4,  // the walk leaves its pose after it
    last_of_file = 1 << 5,  // no later combination's name reaches its file
    up_to_date = 1 << 6,    // -u found its picture up to date
    handed = 1 << 7,        // given to the render pipeline (or listed), whose outcome follows
  };
  bool has(Flag flag) const { return (flags & flag) != 0; }
  void set(Flag flag, bool on = true) {
    flags = static_cast<uint16_t>(on ? flags | flag : flags & ~flag);
  }
};
static_assert(sizeof(PlanEntry) <= 40, "a plan entry stays as small as its comment says");

/// The ids, default layers and elements of one hairstyle of the walk, shared by every
/// combination under it.
struct PlanLook {
  LookIds ids;
  std::vector<std::string> defaults;
  std::vector<XmlNode> default_elements;
  LookElements elements;  // without the part group, which is each part's own
  const DocumentModel* model = nullptr;
  uint32_t pose = 0;  // the pose's index in walk order
};

/// The run's plan: every combination of the walk, in walk order, each planned once in its
/// model (named, its stack and z from the layer sets). Everything a run decides or reports
/// reads it: the census, the selection, the pose canvases, the outputs. Built on one thread;
/// a streaming run drops the entries it is done with from the front.
class RunPlan {
 public:
  explicit RunPlan(OutputFormat format) : format_(format) {}
  RunPlan(const RunPlan&) = delete;
  RunPlan& operator=(const RunPlan&) = delete;

  /// Adds the next combination of the walk, planned as `plan`; returns its position. The entry
  /// before it learns whether it was the last of its pose.
  uint64_t add(const WalkedCombination& combination, const CombinationPlan& plan);

  /// The walk is over: the last entry is the last of its pose.
  void walked_all();

  /// Marks the last combination of every file (output_key) among the entries held; only
  /// meaningful before any is dropped.
  void mark_last_of_files();

  /// Positions from begin() (inclusive) to end() (exclusive) are held.
  uint64_t begin() const { return first_; }
  uint64_t end() const { return first_ + entries_.size(); }
  bool walk_over() const { return walk_over_; }

  PlanEntry& entry(uint64_t position) { return entries_[position - first_]; }
  const PlanEntry& entry(uint64_t position) const { return entries_[position - first_]; }
  const PlanLook& look(const PlanEntry& entry) const { return looks_[entry.look]; }

  /// The combination at `position` as the walk handed it over.
  WalkedCombination combination(uint64_t position) const;

  /// The combination at `position` as planned: its name, stack, z and flags (what the run then
  /// adds of its options is the caller's).
  CombinationPlan plan(uint64_t position) const;

  /// The output name of the combination at `position`.
  std::string output_name(uint64_t position) const;

  /// Drops the entries before `position`.
  void drop_before(uint64_t position);

  OutputFormat format() const { return format_; }

  /// How many poses the walk has met.
  uint32_t poses() const { return poses_; }

 private:
  uint32_t name_index(const std::string& name);
  uint32_t look_index(const WalkedCombination& combination);
  uint32_t part_index(const PartChoice& part, XmlNode group);

  struct PlanPart {
    uint32_t group_class, part_id, source;
    XmlNode element;
    XmlNode group;
  };
  struct StackLayer {
    uint32_t name;
    uint32_t z;
  };

  const OutputFormat format_;
  std::deque<std::string> names_;  // stable addresses: the index's keys view them
  std::unordered_map<std::string_view, uint32_t> name_index_;
  std::vector<PlanLook> looks_;
  std::unordered_map<const void*, uint32_t> look_index_;  // by hairstyle element
  std::vector<PlanPart> parts_;
  std::unordered_map<const void*, uint32_t> part_index_;  // by part element
  // Each entry's part choices and stack, in walk order; a streaming run drops them from the
  // front with their entries: `part_base_` and `stack_base_` are the indices of the first held.
  std::deque<uint32_t> part_refs_;
  std::deque<StackLayer> stack_;
  uint64_t part_base_ = 0, stack_base_ = 0;
  std::deque<PlanEntry> entries_;
  uint64_t first_ = 0;
  uint32_t poses_ = 0;
  std::string last_pose_;  // pose_key of the last entry's look
  bool walk_over_ = false;
};

/// Walks `definition` once, in document order, and adds every combination to `plan`, planned
/// in its model from `catalogue` (whose additions later combinations see) and named in the
/// plan's format; with `own_output`, notes which read the output folder. After each addition
/// `planned` (when given) is called with its position; the walk ends when it returns false.
/// Returns false when it did; otherwise the plan is marked as walked through.
bool plan_walk(const XmlDocument& definition, LayerSetCatalogue& catalogue,
               OwnOutputCheck* own_output, RunPlan* plan,
               const std::function<bool(uint64_t position)>& planned = {});
