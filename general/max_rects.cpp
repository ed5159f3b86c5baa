/*
 * Packs rectangles into one sheet by keeping its free space as maximal rectangles that may
 * overlap. An insert scans that list for the tightest fit, cuts the chosen place out of each free
 * rectangle it overlaps, then removes those lying inside another, so the list stays free of
 * redundant entries. Placed rectangles are not stored; only the free list changes.
 */
#include "general/max_rects.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace {

// Widened before the addition, because x + w can exceed 32 bits.
uint64_t right_of(const SheetRect& r) {
  return uint64_t{r.x} + r.w;
}
uint64_t bottom_of(const SheetRect& r) {
  return uint64_t{r.y} + r.h;
}

// Strict comparisons: rectangles that merely share an edge do not overlap, so such a free
// rectangle survives a split whole.
bool overlaps(const SheetRect& a, const SheetRect& b) {
  return a.x < right_of(b) && b.x < right_of(a) && a.y < bottom_of(b) && b.y < bottom_of(a);
}

bool contains(const SheetRect& outer, const SheetRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && right_of(inner) <= right_of(outer) &&
         bottom_of(inner) <= bottom_of(outer);
}

// The parts of `free` that `used` leaves, as up to four maximal rectangles (left, right, above,
// below), appended to `out`.
void free_parts(const SheetRect& free, const SheetRect& used, std::vector<SheetRect>* out) {
  // A 4 by 3 rectangle in the top-left corner of a free 10 by 10 leaves 6 by 10 on the right and
  // 10 by 7 below, which share a 6 by 7 area.
  if (used.x > free.x)
    out->push_back({free.x, free.y, used.x - free.x, free.h});
  if (right_of(used) < right_of(free)) {
    // Fits 32 bits, being less than the right edge of a free rectangle, which stays within the
    // sheet's width.
    const auto x = static_cast<uint32_t>(right_of(used));
    out->push_back({x, free.y, static_cast<uint32_t>(right_of(free) - x), free.h});
  }
  if (used.y > free.y)
    out->push_back({free.x, free.y, free.w, used.y - free.y});
  if (bottom_of(used) < bottom_of(free)) {
    const auto y = static_cast<uint32_t>(bottom_of(used));
    out->push_back({free.x, y, free.w, static_cast<uint32_t>(bottom_of(free) - y)});
  }
}

}  // namespace

MaxRectsBin::MaxRectsBin(uint32_t width, uint32_t height) {
  if (width > 0 && height > 0)
    free_.push_back({0, 0, width, height});
}

std::optional<SheetRect> MaxRectsBin::insert(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0)
    return std::nullopt;
  uint32_t best_short = std::numeric_limits<uint32_t>::max();
  uint32_t best_long = std::numeric_limits<uint32_t>::max();
  std::optional<SheetRect> best;
  for (const SheetRect& free : free_) {
    if (free.w < w || free.h < h)
      continue;
    const uint32_t leftover_w = free.w - w, leftover_h = free.h - h;
    const uint32_t short_side = std::min(leftover_w, leftover_h);
    const uint32_t long_side = std::max(leftover_w, leftover_h);
    if (short_side < best_short || (short_side == best_short && long_side < best_long)) {
      best = SheetRect{free.x, free.y, w, h};
      best_short = short_side;
      best_long = long_side;
    }
  }
  if (!best)
    return std::nullopt;
  // Splitting comes first: its parts can lie inside other free rectangles, and the second step
  // removes those.
  split_free_rects(*best);
  drop_contained_free_rects();
  return best;
}

void MaxRectsBin::split_free_rects(const SheetRect& used) {
  std::vector<SheetRect> kept;
  kept.reserve(free_.size() + 4);
  for (const SheetRect& free : free_) {
    if (!overlaps(free, used)) {
      kept.push_back(free);
      continue;
    }
    free_parts(free, used, &kept);
  }
  free_ = std::move(kept);
}

void MaxRectsBin::drop_contained_free_rects() {
  std::vector<bool> dropped(free_.size(), false);
  for (size_t i = 0; i < free_.size(); ++i) {
    for (size_t j = 0; j < free_.size() && !dropped[i]; ++j) {
      // A dropped j can be skipped: containment is transitive, so the surviving rectangle that
      // contains j contains i too.
      if (i == j || dropped[j] || !contains(free_[j], free_[i]))
        continue;
      // Of two equal rectangles the later goes.
      const bool equal = contains(free_[i], free_[j]);
      if (!equal || i > j)
        dropped[i] = true;
    }
  }
  std::vector<SheetRect> kept;
  for (size_t i = 0; i < free_.size(); ++i) {
    if (!dropped[i])
      kept.push_back(free_[i]);
  }
  free_ = std::move(kept);
}
