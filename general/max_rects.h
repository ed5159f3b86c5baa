#pragma once

#include <cstdint>
#include <optional>
#include <vector>

/// A rectangle of a sheet: top-left corner at (x, y), w by h, y counted downwards.
struct SheetRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

/// One sheet packed by the maximal-rectangles rule: the free space is kept as the list of
/// largest free rectangles (which may overlap), and each rectangle goes where the shorter of
/// its two leftover sides is smallest (best short side fit; ties by the longer leftover side,
/// then by the order the free rectangles were found). Rectangles are never rotated. The result
/// depends only on the sizes given and their order.
class MaxRectsBin {
 public:
  MaxRectsBin(uint32_t width, uint32_t height);

  /// Places a w by h rectangle (both above 0) and returns where, or none when it does not fit.
  std::optional<SheetRect> insert(uint32_t w, uint32_t h);

  /// The free rectangles as they stand (for tests).
  const std::vector<SheetRect>& free_rects() const { return free_; }

 private:
  void split_free_rects(const SheetRect& used);
  void drop_contained_free_rects();

  std::vector<SheetRect> free_;
};
