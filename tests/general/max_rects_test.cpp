// Packing rectangles by the maximal-rectangles rule with best short side fit: placements worked
// out by hand, no overlap and nothing outside the sheet for many random sizes.

#include "general/max_rects.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct Placement {
  uint32_t w, h;
  bool fits;
  uint32_t x, y;  // where it goes, when it fits
};

struct PackCase {
  const char* what;
  uint32_t width, height;
  std::vector<Placement> placements;
};

// Each row worked out by hand from the free rectangles the placements before it leave.
const PackCase kPackCases[] = {
    {"a rectangle as large as the sheet fills it; nothing more fits",
     8,
     8,
     {{8, 8, true, 0, 0}, {1, 1, false, 0, 0}}},
    {"too wide or too high never fits", 8, 8, {{9, 1, false, 0, 0}, {1, 9, false, 0, 0}}},
    // After 4x8 at (0,0) the free space is (4,0) 4x8; 4x4 goes there, then (4,4) 4x4 is left.
    {"columns fill left to right",
     8,
     8,
     {{4, 8, true, 0, 0}, {4, 4, true, 4, 0}, {4, 4, true, 4, 4}, {1, 1, false, 0, 0}}},
    // After 6x2 at (0,0): free (6,0) 4x10 and (0,2) 10x8. A 3x8 leaves short sides 1 (4-3) in
    // the first and 0 (8-8) in the second: the second wins, at (0,2).
    {"the smaller short leftover side wins", 10, 10, {{6, 2, true, 0, 0}, {3, 8, true, 0, 2}}},
    // After 6x2 at (0,0): a 4x4 leaves short side 0 in (6,0) 4x10 (4-4) and 4 in (0,2) 10x8
    // (8-4): it goes to (6,0).
    {"a perfect fit of one side beats a roomy rectangle",
     10,
     10,
     {{6, 2, true, 0, 0}, {4, 4, true, 6, 0}}},
    {"an empty sheet takes nothing", 0, 5, {{1, 1, false, 0, 0}}},
};

TEST(MaxRectsTest, PlacesRectanglesWhereTheShortLeftoverSideIsSmallest) {
  for (const PackCase& test : kPackCases) {
    SCOPED_TRACE(test.what);
    MaxRectsBin bin(test.width, test.height);
    for (const Placement& p : test.placements) {
      const std::optional<SheetRect> placed = bin.insert(p.w, p.h);
      ASSERT_EQ(placed.has_value(), p.fits) << p.w << "x" << p.h;
      if (!placed)
        continue;
      EXPECT_EQ(placed->x, p.x) << p.w << "x" << p.h;
      EXPECT_EQ(placed->y, p.y) << p.w << "x" << p.h;
      EXPECT_EQ(placed->w, p.w);
      EXPECT_EQ(placed->h, p.h);
    }
  }
}

// Counts, for every cell of the sheet, how many placed rectangles cover it.
TEST(MaxRectsTest, RandomSizesNeverOverlapNorLeaveTheSheetAndFillItWell) {
  std::mt19937 random(29);
  for (int round = 0; round < 20; ++round) {
    const uint32_t width = 32 + random() % 64, height = 32 + random() % 64;
    MaxRectsBin bin(width, height);
    std::vector<int> cover(size_t{width} * height, 0);
    uint64_t area = 0;
    for (int i = 0; i < 200; ++i) {
      const uint32_t w = 1 + random() % 12, h = 1 + random() % 12;
      const std::optional<SheetRect> placed = bin.insert(w, h);
      if (!placed)
        continue;
      ASSERT_LE(placed->x + placed->w, width);
      ASSERT_LE(placed->y + placed->h, height);
      area += uint64_t{w} * h;
      for (uint32_t y = placed->y; y < placed->y + h; ++y) {
        for (uint32_t x = placed->x; x < placed->x + w; ++x)
          ASSERT_EQ(++cover[size_t{y} * width + x], 1) << "cell " << x << "," << y;
      }
    }
    // 200 rectangles of up to 12x12 are far more than any of these sheets holds: a packer that
    // wastes space would stop well short of this.
    EXPECT_GT(area, uint64_t{width} * height * 3 / 4) << width << "x" << height;
  }
}

TEST(MaxRectsTest, FreeRectanglesLieInsideTheSheetAndNoneHoldsAnother) {
  MaxRectsBin bin(20, 20);
  for (uint32_t s : {3u, 5u, 7u, 2u, 9u, 4u})
    bin.insert(s, 11 - s);
  const std::vector<SheetRect>& free = bin.free_rects();
  for (size_t i = 0; i < free.size(); ++i) {
    EXPECT_LE(free[i].x + free[i].w, 20u);
    EXPECT_LE(free[i].y + free[i].h, 20u);
    for (size_t j = 0; j < free.size(); ++j) {
      if (i == j)
        continue;
      const bool inside = free[i].x >= free[j].x && free[i].y >= free[j].y &&
                          free[i].x + free[i].w <= free[j].x + free[j].w &&
                          free[i].y + free[i].h <= free[j].y + free[j].h;
      EXPECT_FALSE(inside) << i << " inside " << j;
    }
  }
}

}  // namespace
