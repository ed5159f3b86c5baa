#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "laminor/documents/combination_ids.h"
#include "laminor/documents/output_format.h"
#include "laminor/outputs/atlas_plan.h"
#include "laminor/outputs/frame_store.h"
#include "laminor/plan/run_sinks.h"
#include "laminor/render/atlas_frame.h"
#include "laminor/run/options.h"

/// How the sheets are made.
struct AtlasOptions {
  uint32_t size = kDefaultAtlasSize;
  FormatSettings format_settings;
  /// Threads that read the pictures back and draw the sheets; 1: only the calling thread,
  /// and poses are packed there, one after the other.
  unsigned jobs = 1;
  /// The most bytes of frames that the run's workers keep in memory for the sheets (FrameHold).
  uint64_t held_frame_bytes = uint64_t{256} << 20;
  /// Of those threads, how many may hold files open at once (reading a frame back, writing a
  /// sheet): the run's share of its descriptors.
  unsigned readers = UINT32_MAX;
  /// The most bytes that packing a pose holds at once beside the frames the workers kept: half
  /// for the frames read back (FrameStore), half for the sheets drawn at once.
  uint64_t packing_bytes = uint64_t{1} << 30;
};

/// Takes the frames of the written `pictures` of one pose (in walk order, names distinct) from
/// memory or reads them back from their files (trimmed to their pixels with alpha above 0;
/// 3-byte and colour-table pictures count as opaque), stores
/// identical frames once, packs them by plan_atlas and writes `<stem>-<n>.png` (RGBA) and
/// `<stem>-<n>.json` (the JSON hash form of sprite sheets) for sheets n = 1, 2, ..., through
/// the output folder's confined path, and removes the pose's sheets past the last that an
/// earlier run left. A frame larger than the atlas size adds a warning line.
/// A sheet whose bytes equal the file already there is left as it is. False with the failure
/// line naming the file in `report` (and, when given, the errno of a file that could not be
/// written in `error`).
bool write_pose_atlas(const std::string& stem, std::vector<AtlasPicture> pictures,
                      const AtlasOptions& options, Report* report, int* error = nullptr);

/// The sheets' stem of a pose: "merged/atlas/<character>+<size>+<pose>".
std::string atlas_stem(const LookIds& look);

/// Where a picture that the run leaves as it is lies in layer space (its top-left pixel), when
/// that is known.
using AtlasPlace = std::function<std::optional<std::pair<int64_t, int64_t>>(const Committed&)>;

/// The sheets of a run: hears every combination in walk order and packs a pose once its last
/// combination is committed, on the committing thread, before the next one, so that the sheets
/// are in place and their lines printed at the pose's place in the run (later combinations go
/// on rendering meanwhile). A picture written by the run goes in with the frame its worker
/// kept, or read back from its file; one the run leaves as it is goes in as it stands, placed by
/// `place`. A name that leads outside the output folder, and a failed combination, add nothing.
class PoseAtlases : public RunSink {
 public:
  /// `room` is asked for space when a sheet meets a full disk.
  PoseAtlases(AtlasOptions options, AtlasPlace place, MakeRoom room = {})
      : options_(options),
        place_(std::move(place)),
        room_(std::move(room)),
        hold_(options.held_frame_bytes) {}
  PoseAtlases(const PoseAtlases&) = delete;
  PoseAtlases& operator=(const PoseAtlases&) = delete;

  void take(const Committed& committed, Report* report) override;
  /// False when packing any pose failed (the failure is reported at the pose's last
  /// combination, and ends the run there unless it keeps going). A run that stopped leaves the
  /// pose it stopped in as its sheets are.
  bool finish(bool complete, Report* report) override;

  /// Where the render workers keep the frames of the composites they write.
  FrameHold* frame_hold() { return &hold_; }

 private:
  void pack_pose(Report* report);

  const AtlasOptions options_;
  const AtlasPlace place_;
  const MakeRoom room_;
  FrameHold hold_;
  // The pose being gathered: its ids and its usable pictures so far, in walk order.
  std::optional<LookIds> look_;
  std::vector<AtlasPicture> pictures_;
  // The pictures packed so far (without their pixels), by the key of the sheets' stem.
  std::map<std::string, std::vector<AtlasPicture>> packed_;
  bool ok_ = true;
};
