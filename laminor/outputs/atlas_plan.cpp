#include "laminor/outputs/atlas_plan.h"

#include <algorithm>
#include <optional>

#include "general/max_rects.h"

namespace {

// Packs `frames` onto sheets whose packers are `side` pixels each way (plus the padding); a
// frame larger than `limit` gets a sheet of its own. None when a frame does not fit an empty
// sheet of `side`.
std::optional<AtlasPlan> pack_frames(const std::vector<std::pair<uint32_t, uint32_t>>& frames,
                                     uint32_t limit, uint32_t side) {
  AtlasPlan plan;
  // The packer of each sheet; none for a sheet of one frame. Every frame takes the padding to
  // its right and below, and the packers are as much larger, so that a frame may end at the
  // sheet's edge.
  std::vector<std::optional<MaxRectsBin>> bins;
  for (const auto& [w, h] : frames) {
    if (w > limit || h > limit) {
      plan.places.push_back({plan.sheets.size(), 0, 0});
      plan.sheets.push_back({w, h, true});
      bins.emplace_back();
      continue;
    }
    std::optional<SheetRect> placed;
    size_t sheet = 0;
    for (; sheet < bins.size() && !placed; ++sheet) {
      if (bins[sheet])
        placed = bins[sheet]->insert(w + kAtlasPadding, h + kAtlasPadding);
    }
    if (placed) {
      --sheet;
    } else {
      bins.emplace_back(MaxRectsBin(side + kAtlasPadding, side + kAtlasPadding));
      plan.sheets.push_back({});
      placed = bins.back()->insert(w + kAtlasPadding, h + kAtlasPadding);
      if (!placed)
        return std::nullopt;
    }
    AtlasPlan::Sheet& grown = plan.sheets[sheet];
    grown.width = std::max(grown.width, placed->x + w);
    grown.height = std::max(grown.height, placed->y + h);
    plan.places.push_back({sheet, placed->x, placed->y});
  }
  return plan;
}

size_t shared_sheets(const AtlasPlan& plan) {
  return static_cast<size_t>(std::count_if(plan.sheets.begin(), plan.sheets.end(),
                                           [](const AtlasPlan::Sheet& s) { return !s.alone; }));
}

uint64_t shared_sheet_area(const AtlasPlan& plan) {
  uint64_t area = 0;
  for (const AtlasPlan::Sheet& sheet : plan.sheets)
    area += sheet.alone ? 0 : uint64_t{sheet.width} * sheet.height;
  return area;
}

// The least side a square sheet holding every frame up to `limit` could have: its largest side,
// and the square root of their padded area.
uint32_t least_side(const std::vector<std::pair<uint32_t, uint32_t>>& frames, uint32_t limit) {
  uint64_t area = 0;
  uint32_t side = 1;
  for (const auto& [w, h] : frames) {
    if (w > limit || h > limit)
      continue;
    area += uint64_t{w + kAtlasPadding} * (h + kAtlasPadding);
    side = std::max({side, w, h});
  }
  uint64_t root = 0;
  while ((root + 1) * (root + 1) <= area)
    ++root;
  return std::max<uint32_t>(side,
                            static_cast<uint32_t>(root > kAtlasPadding ? root - kAtlasPadding : 1));
}

}  // namespace

AtlasPlan plan_atlas(const std::vector<std::pair<uint32_t, uint32_t>>& frames,
                     uint32_t sheet_size) {
  AtlasPlan plan = *pack_frames(frames, sheet_size, sheet_size);
  if (shared_sheets(plan) != 1)
    return plan;
  // All of them fit on one sheet: the smallest square side that still holds them all on one,
  // when that gives a sheet of less area.
  uint32_t low = std::min(least_side(frames, sheet_size), sheet_size), high = sheet_size;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const std::optional<AtlasPlan> tried = pack_frames(frames, sheet_size, middle);
    if (tried && shared_sheets(*tried) == 1)
      high = middle;
    else
      low = middle + 1;
  }
  AtlasPlan square = *pack_frames(frames, sheet_size, high);
  return shared_sheet_area(square) < shared_sheet_area(plan) ? square : plan;
}
