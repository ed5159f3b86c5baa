// Trimming a composite: the rectangle of its pixels with alpha above 0, and cutting a picture
// down to a rectangle.

#include "laminor/render/trim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codecs/decoded_picture.h"

namespace {

// A 4-byte picture of `width` x `height` with alpha `alpha[y][x]` (y from the top) and colour
// bytes that tell the pixels apart.
std::unique_ptr<Image> picture(const std::vector<std::vector<uint8_t>>& alpha) {
  auto image = std::make_unique<Image>();
  image->height = static_cast<uint32_t>(alpha.size());
  image->width = static_cast<uint32_t>(alpha[0].size());
  image->bytes_per_pixel = 4;
  image->stride = static_cast<uint32_t>(row_stride(image->width, 4));
  image->size = image->stride * image->height;
  image->pixels = allocate_pixels(image->size);
  image->offset_x = -7;
  image->offset_y = 3;
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      uint8_t* p = image->pixels.get() + (image->height - 1 - y) * image->stride + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 200;
      p[3] = alpha[y][x];
    }
  }
  return image;
}

TEST(TrimTest, BoundsHoldEveryPixelWithAlpha) {
  struct Case {
    std::vector<std::vector<uint8_t>> alpha;
    PixelRect bounds;
  };
  const Case kCases[] = {
      {{{0, 0, 0}, {0, 9, 0}, {0, 0, 0}}, {1, 1, 1, 1}},    // One pixel in the middle.
      {{{1, 0, 0}, {0, 0, 0}, {0, 0, 255}}, {0, 0, 3, 3}},  // Two corners: all of it.
      {{{0, 0, 0, 0}, {0, 5, 5, 0}}, {1, 1, 2, 1}},         // The bottom row.
      {{{0, 0}, {0, 0}}, {0, 0, 1, 1}},                     // None: the top-left pixel.
  };
  for (const Case& c : kCases) {
    const PixelRect got = visible_bounds(*picture(c.alpha));
    EXPECT_EQ(got.x, c.bounds.x);
    EXPECT_EQ(got.y, c.bounds.y);
    EXPECT_EQ(got.w, c.bounds.w);
    EXPECT_EQ(got.h, c.bounds.h);
  }
}

// On pictures of seeded random sparse alpha (rows left empty, visible pixels anywhere in a row),
// the bounds are those of every pixel with alpha above 0, counted one by one.
TEST(TrimTest, BoundsAreThoseOfEveryVisiblePixelOnRandomPictures) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    const uint32_t width = 1 + random() % 19, height = 1 + random() % 13;
    const uint32_t percent = random() % 30;
    std::vector<std::vector<uint8_t>> alpha(height, std::vector<uint8_t>(width, 0));
    uint32_t left = width, right = 0, top = height, bottom = 0;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        if (random() % 100 >= percent)
          continue;
        alpha[y][x] = static_cast<uint8_t>(1 + random() % 255);
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    const PixelRect want = left > right ? PixelRect{0, 0, 1, 1}
                                        : PixelRect{left, top, right - left + 1, bottom - top + 1};
    const PixelRect got = visible_bounds(*picture(alpha));
    ASSERT_EQ(got.x, want.x) << "round " << round;
    ASSERT_EQ(got.y, want.y) << "round " << round;
    ASSERT_EQ(got.w, want.w) << "round " << round;
    ASSERT_EQ(got.h, want.h) << "round " << round;
  }
}

// Cropped pixels are the picture's pixels at the same place, for rectangles of every width
// (the row padding changes with it), and keep their place in layer space.
TEST(TrimTest, CroppedPixelsAreThePicturesOwn) {
  std::mt19937 random(28);
  std::vector<std::vector<uint8_t>> alpha(6, std::vector<uint8_t>(7));
  for (auto& row : alpha) {
    for (uint8_t& a : row)
      a = static_cast<uint8_t>(random());
  }
  const std::unique_ptr<Image> full = picture(alpha);
  for (uint32_t w = 1; w <= 5; ++w) {
    const PixelRect rect{2, 1, w, 4};
    const std::unique_ptr<Image> cut = crop_image(*full, rect);
    ASSERT_EQ(cut->width, w);
    ASSERT_EQ(cut->height, 4u);
    EXPECT_EQ(cut->stride, (w * 4 + 3) / 4 * 4);
    EXPECT_EQ(cut->offset_x, -7 + 2);
    EXPECT_EQ(cut->offset_y, 3 + 1);
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = cut->pixels.get() + (3 - y) * cut->stride + x * 4;
        EXPECT_EQ(p[0], x + 2);  // The column it came from.
        EXPECT_EQ(p[1], y + 1);  // The row it came from, counted from the top.
        EXPECT_EQ(p[3], alpha[y + 1][x + 2]);
      }
    }
  }
}

}  // namespace
