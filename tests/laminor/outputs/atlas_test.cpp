// Sprite sheet planning: where frames go (worked out by hand from the packer's rule), and the
// names frames are known by.

#include "laminor/outputs/atlas.h"
#include "laminor/outputs/atlas_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/code_page_guard.h"

namespace {

struct ExpectedPlace {
  size_t sheet;
  uint32_t x, y;
};

struct ExpectedSheet {
  uint32_t width, height;
  bool alone;
};

struct PlanCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  std::vector<ExpectedPlace> places;
  std::vector<ExpectedSheet> sheets;
};

// Sheets of 64: the packer works on 66 x 66 and every frame takes 2 more pixels each way.
const PlanCase kPlanCases[] = {
    // 32x32 at (0,0) leaves (32,0) 34x66 and (0,32) 66x34; the second 32x32 leaves short side
    // 2 in both, long side 34 in both: the first found, (32,0). The sheet ends at the frames.
    {"two frames side by side, padded",
     {{30, 30}, {30, 30}},
     {{0, 0, 0}, {0, 32, 0}},
     {{62, 30, false}}},
    {"a frame of the sheet's size fills it; the next starts a sheet",
     {{64, 64}, {1, 1}},
     {{0, 0, 0}, {1, 0, 0}},
     {{64, 64, false}, {1, 1, false}}},
    {"a frame wider than the sheet gets a sheet of its own, and nothing joins it",
     {{65, 10}, {10, 10}},
     {{0, 0, 0}, {1, 0, 0}},
     {{65, 10, true}, {10, 10, false}}},
    // 22x22 at (0,0) leaves (22,0) 44x66 and (0,22) 66x44: short sides 22 and 22, long 44 and
    // 44, the first found. Then (44,0) 22x66 fits the third with short side 0. A square holding
    // all three needs two columns of 22 (side 42): 42x42 is more than the row's 64x20.
    {"frames stay in a row when that is less area than the least square",
     {{20, 20}, {20, 20}, {20, 20}},
     {{0, 0, 0}, {0, 22, 0}, {0, 44, 0}},
     {{64, 20, false}}},
    // On the whole sheet the second goes below the first, where its short side is 2, and the
    // third beside them: 22x62. The least square that holds all three is side 34 (three
    // columns of 12 in 36), a row of 34x30: less area.
    {"frames fit on one sheet are packed into the least square",
     {{10, 30}, {10, 30}, {10, 30}},
     {{0, 0, 0}, {0, 12, 0}, {0, 24, 0}},
     {{34, 30, false}}},
    {"a frame higher than the sheet too", {{3, 200}}, {{0, 0, 0}}, {{3, 200, true}}},
    // Sheet 1 is full; on sheet 2 the 10x10 leaves (12,0) 54x66 and (0,12) 66x54, and 64x40
    // (66x42) fits only the second.
    {"a frame goes onto the first sheet it fits on",
     {{64, 64}, {10, 10}, {64, 40}},
     {{0, 0, 0}, {1, 0, 0}, {1, 0, 12}},
     {{64, 64, false}, {64, 52, false}}},
};

TEST(AtlasTest, PlansFramesOntoSheetsInOrder) {
  for (const PlanCase& test : kPlanCases) {
    SCOPED_TRACE(test.what);
    const AtlasPlan plan = plan_atlas(test.frames, 64);
    ASSERT_EQ(plan.places.size(), test.places.size());
    for (size_t i = 0; i < test.places.size(); ++i) {
      EXPECT_EQ(plan.places[i].sheet, test.places[i].sheet) << "frame " << i;
      EXPECT_EQ(plan.places[i].x, test.places[i].x) << "frame " << i;
      EXPECT_EQ(plan.places[i].y, test.places[i].y) << "frame " << i;
    }
    ASSERT_EQ(plan.sheets.size(), test.sheets.size());
    for (size_t i = 0; i < test.sheets.size(); ++i) {
      EXPECT_EQ(plan.sheets[i].width, test.sheets[i].width) << "sheet " << i;
      EXPECT_EQ(plan.sheets[i].height, test.sheets[i].height) << "sheet " << i;
      EXPECT_EQ(plan.sheets[i].alone, test.sheets[i].alone) << "sheet " << i;
    }
  }
}

TEST(AtlasTest, FramesAreNamedByTheOutputNameWithoutFolderAndExtension) {
  CodePageGuard guard(CodePage::cp932);
  EXPECT_EQ(atlas_frame_name("merged/A+L+1+u+h+g+0.png"), "A+L+1+u+h+g+0");
  EXPECT_EQ(atlas_frame_name("merged/A+L+1.5+u+h+g+0.bmp"), "A+L+1.5+u+h+g+0");
  // A dot in a folder is no extension.
  EXPECT_EQ(atlas_frame_name("merged/a.b/c"), "a.b/c");
  // CP932 names become UTF-8: 0x82 0xA0 is HIRAGANA LETTER A.
  EXPECT_EQ(atlas_frame_name("merged/\x82\xA0.bmp"), "\xE3\x81\x82");
  LookIds look;
  look.character_id = "hana", look.size_id = "L", look.pose_id = "stand";
  EXPECT_EQ(atlas_stem(look), "merged/atlas/hana+L+stand");
}

}  // namespace
