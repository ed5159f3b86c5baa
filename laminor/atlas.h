#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/report.h"
#include "laminor/atlas_frame.h"
#include "laminor/atlas_plan.h"
#include "laminor/combination_ids.h"
#include "laminor/frame_store.h"
#include "laminor/output_format.h"

/// How the sheets are made.
struct AtlasOptions {
  uint32_t size = kDefaultAtlasSize;
  FormatSettings format_settings;
  /// Threads that read the pictures back and draw the sheets; 1: only the calling thread,
  /// and poses are packed there, one after the other.
  unsigned jobs = 1;
  /// The most bytes of frames that the run's workers keep in memory for the sheets (FrameHold).
  uint64_t held_frame_bytes = uint64_t{256} << 20;
};

/// Takes the frames of the written `pictures` of one pose (in walk order, names distinct) from
/// memory or reads them back from their files (trimmed to their pixels with alpha above 0;
/// 3-byte and colour-table pictures count as opaque), stores
/// identical frames once, packs them by plan_atlas and writes `<stem>-<n>.png` (RGBA) and
/// `<stem>-<n>.json` (the JSON hash form of sprite sheets) for sheets n = 1, 2, ..., through
/// the output folder's confined path, and removes the pose's sheets past the last that an
/// earlier run left. A frame larger than the atlas size adds a warning line.
/// False with the failure line naming the file in `report`.
bool write_pose_atlas(const std::string& stem, std::vector<AtlasPicture> pictures,
                      const AtlasOptions& options, Report* report);

/// The sheets' stem of a pose: "merged/atlas/<character>+<size>+<pose>".
std::string atlas_stem(const LookIds& look);

/// Gathers the pictures of each pose as the run walks, and packs a pose once every combination
/// of it is settled and the walk has gone past it. The calls come from one thread, in walk
/// order. With more than one job a pose is packed on a thread of its own while the run goes
/// on, and its lines join the report of the call that settles the next pose (or finish), so the
/// sheets and their lines never depend on timing.
class PoseAtlases {
 public:
  explicit PoseAtlases(AtlasOptions options) : options_(options), hold_(options.held_frame_bytes) {}
  PoseAtlases(const PoseAtlases&) = delete;
  PoseAtlases& operator=(const PoseAtlases&) = delete;
  /// Waits for the pose being packed.
  ~PoseAtlases();

  /// The next combination of the walk. `rendered`: handed to the render pipeline, whose outcome
  /// committed() gives later; otherwise the run leaves its picture as it is, which goes into the
  /// sheet when it stands in the output folder and `place` (its top-left in layer space) is known.
  void walked(const LookIds& look, const std::string& output_name, bool rendered,
              std::optional<std::pair<int64_t, int64_t>> place, Report* report);

  /// The outcome of the earliest rendered combination not yet settled: its picture was put in
  /// place at layer-space `left`, `top`, its frame `frame` (FrameHold::keep), or it failed
  /// (`written` false).
  void committed(bool written, int64_t left, int64_t top, AtlasFrame frame, Report* report);

  /// Where the render workers keep the frames of the composites they write.
  FrameHold* frame_hold() { return &hold_; }

  /// Packs what is left when the walk went through (`walked_all`), and waits for the pose being
  /// packed. False when packing any pose failed. What packing threw is raised here or in the
  /// call that settles the next pose.
  bool finish(bool walked_all, Report* report);

  /// False once packing a pose has failed; nothing more is packed then.
  bool ok() const { return ok_; }

 private:
  struct Entry {
    std::string pose;  // the pose's key
    LookIds look;
    AtlasPicture picture;
    bool pending = false;  // waiting for committed()
    bool usable = false;   // its picture goes into the sheets
  };
  void pack_settled(bool walk_over, Report* report);
  void pack_front_pose(size_t count, Report* report);
  void join_packing(Report* report);

  const AtlasOptions options_;
  FrameHold hold_;
  std::deque<Entry> entries_;
  // The pictures packed so far (without their pixels), by the key of the sheets' stem.
  std::map<std::string, std::vector<AtlasPicture>> packed_;
  bool ok_ = true;
  // The pose being packed on its own thread, and its outcome once the thread is done.
  std::thread packing_;
  Report packing_report_;
  bool packing_ok_ = true;
  std::exception_ptr packing_error_;
};
