// The pixel steps of the import: opacity into alpha rounded to nearest, the cut at the canvas
// and to the visible pixels, and straight-alpha source-over of a flattened group.
#include "import/layer_pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

LayerPixels pixels(int64_t x, int64_t y, uint32_t width, uint32_t height,
                   std::vector<uint8_t> alpha) {
  LayerPixels layer{x, y, width, height, {}};
  for (const uint8_t a : alpha)
    layer.rgba.insert(layer.rgba.end(), {10, 20, 30, a});
  return layer;
}

std::vector<uint8_t> alphas(const LayerPixels& layer) {
  std::vector<uint8_t> out;
  for (size_t i = 3; i < layer.rgba.size(); i += 4)
    out.push_back(layer.rgba[i]);
  return out;
}

}  // namespace

TEST(LayerPixelsTest, OpacityIsMultipliedIntoAlphaRoundedToNearest) {
  struct Case {
    double opacity;
    uint8_t alpha, expected;
  };
  for (const Case& c : std::vector<Case>{{0.5, 255, 128},  // 127.5: halves go up
                                         {0.5, 3, 2},
                                         {0.5, 1, 1},
                                         {0.498039, 255, 127},  // Krita's 127/255
                                         {0.25, 6, 2},          // 1.5
                                         {0, 255, 0},
                                         {1, 77, 77}}) {
    LayerPixels layer = pixels(0, 0, 1, 1, {c.alpha});
    apply_opacity(c.opacity, &layer);
    EXPECT_EQ(layer.rgba[3], c.expected) << c.opacity << " " << int(c.alpha);
    EXPECT_EQ(layer.rgba[0], 10);  // the colour stays straight
  }
}

TEST(LayerPixelsTest, LayersAreCutAtTheCanvasAndToTheirVisiblePixels) {
  // 3 x 2 at -1,0 on a 2 x 2 canvas: the left column lies outside.
  LayerPixels layer = pixels(-1, 0, 3, 2, {0, 5, 6, 0, 7, 0});
  EXPECT_FALSE(clip_to_canvas(2, 2, &layer));  // nothing visible lay outside
  EXPECT_EQ(layer.x, 0);
  EXPECT_EQ(layer.width, 2u);
  EXPECT_EQ(alphas(layer), (std::vector<uint8_t>{5, 6, 7, 0}));
  LayerPixels visible_outside = pixels(1, 1, 2, 2, {1, 2, 3, 4});
  EXPECT_TRUE(clip_to_canvas(2, 2, &visible_outside));
  EXPECT_EQ(alphas(visible_outside), (std::vector<uint8_t>{1}));
  LayerPixels gone = pixels(5, 5, 1, 1, {9});
  EXPECT_TRUE(clip_to_canvas(2, 2, &gone));
  EXPECT_EQ(gone.width, 0u);
  EXPECT_FALSE(crop_to_visible(&gone));

  LayerPixels frame = pixels(10, 20, 4, 3, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0});
  ASSERT_TRUE(crop_to_visible(&frame));
  EXPECT_EQ(frame.x, 11);
  EXPECT_EQ(frame.y, 21);
  EXPECT_EQ(frame.width, 2u);
  EXPECT_EQ(frame.height, 2u);
  EXPECT_EQ(alphas(frame), (std::vector<uint8_t>{1, 0, 0, 2}));
  LayerPixels clear = pixels(0, 0, 2, 1, {0, 0});
  EXPECT_FALSE(crop_to_visible(&clear));
  EXPECT_EQ(clear.width, 2u);  // left as it was
}

TEST(LayerPixelsTest, FlatteningDrawsStraightSourceOverIntoTheUnionOfBoth) {
  LayerPixels below{0, 0, 1, 1, {200, 0, 0, 255}};
  const LayerPixels above{1, 0, 1, 1, {0, 0, 255, 128}};
  LayerPixels over{0, 0, 1, 1, {0, 100, 0, 128}};
  draw_over(above, &below);
  EXPECT_EQ(below.width, 2u);
  EXPECT_EQ(below.rgba, (std::vector<uint8_t>{200, 0, 0, 255, 0, 0, 255, 128}));
  // Half over opaque: the colour halfway, alpha opaque.
  LayerPixels base{0, 0, 1, 1, {200, 0, 0, 255}};
  draw_over(over, &base);
  EXPECT_EQ(base.rgba, (std::vector<uint8_t>{100, 50, 0, 255}));
  // Half over half: alpha 1 - (1 - a)^2, the colour weighted by what each gives.
  LayerPixels half{0, 0, 1, 1, {200, 0, 0, 128}};
  draw_over(over, &half);
  EXPECT_EQ(half.rgba[3], 192);
  EXPECT_EQ(half.rgba[0], 66);
  EXPECT_EQ(half.rgba[1], 67);
  // Into nothing: the layer itself.
  LayerPixels empty;
  draw_over(over, &empty);
  EXPECT_EQ(empty.rgba, over.rgba);
}

TEST(LayerPixelsTest, TheRasterRunsBottomUpInBlueGreenRedAlpha) {
  const LayerPixels layer{0, 0, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Raster raster = layer_raster(layer);
  ASSERT_EQ(raster.stride, 4u);
  EXPECT_EQ(std::vector<uint8_t>(raster.pixels.get(), raster.pixels.get() + 8),
            (std::vector<uint8_t>{7, 6, 5, 8, 3, 2, 1, 4}));
}
