// One canvas per pose: rectangles joined, a composite placed on its pose's canvas with zero
// bytes around it, and the canvas of a pose worked out from its layers.

#include "laminor/render/pose_canvas.h"

#include <gtest/gtest.h>

#include <map>

#include "common/code_page_guard.h"
#include "laminor/documents/walk.h"
#include "laminor/layer_fixture.h"
#include "laminor/models/document_model.h"

namespace {

// A 3-byte picture of `width` x 1 whose pixel x is (x + 1, x + 2, x + 3), at (left, top).
std::unique_ptr<Image> strip(uint32_t width, int32_t left, int32_t top) {
  auto image = std::make_unique<Image>();
  image->adopt(blank_raster(width, 1, 3));
  for (uint32_t x = 0; x < width; ++x) {
    for (uint32_t k = 0; k < 3; ++k)
      image->pixels[x * 3 + k] = static_cast<uint8_t>(x + k + 1);
  }
  image->offset_x = left;
  image->offset_y = top;
  image->name = "strip";
  return image;
}

TEST(PoseCanvasTest, UnionHoldsBothRectangles) {
  const LayerBox a{-3, 2, 4, 5}, b{0, -1, 6, 1};
  const LayerBox u = union_box(a, b);
  // x from -3 to 6 (exclusive), y from -1 to 7.
  EXPECT_EQ(u.left, -3);
  EXPECT_EQ(u.top, -1);
  EXPECT_EQ(u.width, 9u);
  EXPECT_EQ(u.height, 8u);
}

TEST(PoseCanvasTest, CompositeLandsAtItsLayerSpacePlaceWithZeroBytesAround) {
  const std::unique_ptr<Image> composite = strip(2, -1, 0);
  Report report;
  const std::unique_ptr<Image> placed = place_on_canvas(*composite, {-3, -1, 5, 3}, &report);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->width, 5u);
  EXPECT_EQ(placed->height, 3u);
  EXPECT_EQ(placed->offset_x, -3);
  EXPECT_EQ(placed->offset_y, -1);
  EXPECT_EQ(placed->stride, 16u);  // 15 bytes rounded up to 16.
  // Layer space x -1 and 0, y 0 are canvas columns 2 and 3 of row 1 from the top; rows are
  // stored bottom-up, so row 1 is stored second.
  for (uint32_t row = 0; row < 3; ++row) {
    for (uint32_t x = 0; x < 5; ++x) {
      for (uint32_t k = 0; k < 3; ++k) {
        const bool inside = row == 1 && (x == 2 || x == 3);
        const uint8_t expected = inside ? static_cast<uint8_t>(x - 2 + k + 1) : 0;
        EXPECT_EQ(placed->pixels[row * 16 + x * 3 + k], expected) << row << "," << x;
      }
    }
  }
}

TEST(PoseCanvasTest, ACompositePastTheCanvasWidensItAndATooLargeOneFails) {
  const std::unique_ptr<Image> composite = strip(4, 2, 0);
  Report report;
  const std::unique_ptr<Image> placed = place_on_canvas(*composite, {0, 0, 3, 1}, &report);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->width, 6u);
  EXPECT_EQ(placed->offset_x, 0);
  const std::unique_ptr<Image> refused =
      place_on_canvas(*composite, {0, 0, uint64_t{1} << 20, uint64_t{1} << 20}, &report);
  EXPECT_EQ(refused, nullptr);
  ASSERT_TRUE(report.failed);
  EXPECT_EQ(report.lines.back().text,
            "strip: the pose canvas (1048576x1048576) is too large for this program\n");
}

TEST(PoseCanvasTest, EachPoseTakesTheUnionOfItsCombinationsLayers) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder scratch;
  write_file(
      "define.xml",
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
      "<meta class=\"ポーズ\" id=\"1\"><meta default=\"d\"><meta id=\"d\" src=\"d.png\"/></meta>"
      "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">"
      "<meta id=\"a\" src=\"a.png\"/><meta id=\"b\" src=\"b.png\"/></meta></meta></meta></meta>"
      "<meta class=\"ポーズ\" id=\"2\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\">"
      "<meta class=\"g\"><meta id=\"c\" src=\"c.png\"/><meta id=\"x\" src=\"missing.png\"/>"
      "</meta></meta></meta></meta></meta></meta></root>");
  const XmlDocument definition("define.xml");
  const std::map<std::string, LayerBox> boxes = {{"a.png", {-2, -2, 3, 3}},
                                                 {"b.png", {4, 0, 1, 1}},
                                                 {"d.png", {0, 5, 2, 2}},
                                                 {"c.png", {7, 7, 1, 1}}};
  const LayerBoxProbe probe = [&boxes](const std::string& source) -> std::optional<LayerBox> {
    const auto it = boxes.find(source);
    return it == boxes.end() ? std::nullopt : std::optional<LayerBox>(it->second);
  };
  PoseCanvases canvases;
  walk_combinations(definition, [&](const WalkedCombination& combination) {
    canvases.add(combination.ids, combination_box(combination, probe));
    return true;
  });
  LookIds look;
  look.character_id = "A", look.size_id = "L", look.pose_id = "1";
  // Pose 1: a, b and d: x from -2 to 5, y from -2 to 7.
  const std::optional<LayerBox> one = canvases.canvas_of(look);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::make_tuple(one->left, one->top, one->width, one->height),
            std::make_tuple(int64_t{-2}, int64_t{-2}, uint64_t{7}, uint64_t{9}));
  // Pose 2: c alone; a layer that cannot be read adds nothing.
  look.pose_id = "2";
  const std::optional<LayerBox> two = canvases.canvas_of(look);
  ASSERT_TRUE(two);
  EXPECT_EQ(std::make_tuple(two->left, two->top, two->width, two->height),
            std::make_tuple(int64_t{7}, int64_t{7}, uint64_t{1}, uint64_t{1}));
  look.pose_id = "3";
  EXPECT_FALSE(canvases.canvas_of(look));
}

}  // namespace
