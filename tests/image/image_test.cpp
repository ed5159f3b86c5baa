#include "image/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A 4-byte picture of one row holding `pixels` (blue, green, red, alpha each), with `padding`
// extra bytes at the end of the row.
std::unique_ptr<Image> make_row(const std::vector<std::array<uint8_t, 4>>& row, uint32_t padding) {
  auto owner = std::make_unique<Image>();
  Image& image = *owner;
  image.width = static_cast<uint32_t>(row.size());
  image.height = 1;
  image.bytes_per_pixel = 4;
  image.stride = image.width * 4 + padding;
  image.size = image.stride;
  image.pixels = std::make_unique<uint8_t[]>(image.size);
  for (size_t i = 0; i < row.size(); ++i)
    memcpy(&image.pixels[i * 4], row[i].data(), 4);
  return owner;
}

TEST(ImageTest, EmptyRecordHoldsNothing) {
  Image image;
  EXPECT_TRUE(image.name.empty());
  EXPECT_EQ(image.width | image.height | image.bytes_per_pixel | image.stride | image.size, 0u);
  EXPECT_EQ(image.pixels, nullptr);
  EXPECT_EQ(image.offset_x, 0);
  EXPECT_EQ(image.offset_y, 0);
  EXPECT_EQ(image.palette_count, 0u);
  for (uint32_t entry : image.palette)
    EXPECT_EQ(entry, 0u);
}

TEST(ImageTest, UnpremultiplyDividesEachColourByItsAlpha) {
  struct Case {
    uint8_t alpha, colour, expected;
  };
  const Case kCases[] = {
      {128, 64, 127},   // 64 / (128 / 255.0) = 127.5, truncated.
      {33, 33, 254},    // The quotient computes to just below 255.
      {33, 11, 84},     // Likewise just below 85.
      {1, 1, 255},      //
      {128, 128, 255},  //
      {0, 77, 77},      // Fully transparent: colour kept, whatever it is.
      {255, 77, 77},    // Opaque: unchanged.
      {10, 200, 255},   // Colour above its alpha (not premultiplied): the byte saturates.
      {254, 255, 255},  // Just above 255 (256.0039...): saturates too.
  };
  std::vector<std::array<uint8_t, 4>> row;
  for (const Case& c : kCases)
    row.push_back({c.colour, c.colour, c.colour, c.alpha});
  // Padding shaped like a pixel that would change: rows are found by stride alone and the
  // bytes past the last pixel are never touched.
  std::unique_ptr<Image> owner = make_row(row, 4);
  Image& image = *owner;
  const uint8_t kPadding[4] = {64, 64, 64, 128};
  memcpy(&image.pixels[row.size() * 4], kPadding, 4);

  image.unpremultiply();

  for (size_t i = 0; i < row.size(); ++i) {
    SCOPED_TRACE(testing::Message()
                 << "alpha " << int{kCases[i].alpha} << ", colour " << int{kCases[i].colour});
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(image.pixels[i * 4 + k], kCases[i].expected);
    EXPECT_EQ(image.pixels[i * 4 + 3], kCases[i].alpha);
  }
  EXPECT_EQ(memcmp(&image.pixels[row.size() * 4], kPadding, 4), 0);
}

TEST(ImageTest, UnpremultiplyLeavesThreeBytePicturesAlone) {
  // Two 3-byte pixels whose bytes would change if read as colour 64 at alpha 128.
  const uint8_t kBytes[8] = {64, 64, 64, 128, 64, 64, 128, 0};
  Image image;
  image.width = 2;
  image.height = 1;
  image.bytes_per_pixel = 3;
  image.stride = 8;
  image.size = 8;
  image.pixels = std::make_unique<uint8_t[]>(8);
  memcpy(image.pixels.get(), kBytes, 8);

  image.unpremultiply();

  EXPECT_EQ(memcmp(image.pixels.get(), kBytes, 8), 0);
}

TEST(ImageTest, UnpremultiplyWalksEveryRowByStride) {
  // Two rows of one pixel each, 8 bytes apart: the second row's pixel is found at the stride.
  Image image;
  image.width = 1;
  image.height = 2;
  image.bytes_per_pixel = 4;
  image.stride = 8;
  image.size = 16;
  image.pixels = std::make_unique<uint8_t[]>(16);
  const uint8_t kRow[8] = {64, 64, 64, 128, 64, 64, 64, 128};
  memcpy(&image.pixels[0], kRow, 8);
  memcpy(&image.pixels[8], kRow, 8);

  image.unpremultiply();

  const uint8_t kExpected[8] = {127, 127, 127, 128, 64, 64, 64, 128};
  EXPECT_EQ(memcmp(&image.pixels[0], kExpected, 8), 0);
  EXPECT_EQ(memcmp(&image.pixels[8], kExpected, 8), 0);
}

}  // namespace

namespace {

// Every alpha and colour byte: the table-driven loop gives c / (a / 255.0), truncated, as the
// arithmetic is stated (255 for a colour above its alpha), and leaves alpha 0 and 255 alone.
TEST(ImageTest, UnpremultiplyGivesTheStatedQuotientForEveryInput) {
  std::vector<std::array<uint8_t, 4>> row;
  for (int alpha = 0; alpha < 256; ++alpha)
    for (int colour = 0; colour < 256; ++colour)
      row.push_back({static_cast<uint8_t>(colour), static_cast<uint8_t>(colour),
                     static_cast<uint8_t>(colour), static_cast<uint8_t>(alpha)});
  auto image = make_row(row, 0);
  image->unpremultiply();
  for (int alpha = 0; alpha < 256; ++alpha) {
    for (int colour = 0; colour < 256; ++colour) {
      const uint8_t* pixel = &image->pixels[(alpha * 256 + colour) * 4];
      uint8_t expected = static_cast<uint8_t>(colour);
      if (alpha != 0 && alpha != 255) {
        const double quotient = colour / (alpha / 255.0);
        expected = quotient >= 255.0 ? 255 : static_cast<uint8_t>(quotient);
      }
      ASSERT_EQ(pixel[0], expected) << "alpha " << alpha << " colour " << colour;
      ASSERT_EQ(pixel[2], expected);
      ASSERT_EQ(pixel[3], alpha);
    }
  }
}

}  // namespace
