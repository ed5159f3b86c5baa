#include "image/thumbnail.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/raster.h"
#include "common/peak_allocation.h"

namespace {

using Pixel = std::array<uint8_t, 4>;  // blue, green, red, alpha

// A picture from rows given top-down, stored bottom-up and padded as the raster form wants.
std::unique_ptr<Image> picture_of(const std::vector<std::vector<Pixel>>& top_down,
                                  uint32_t bytes_per_pixel) {
  auto image = std::make_unique<Image>();
  image->width = static_cast<uint32_t>(top_down[0].size());
  image->height = static_cast<uint32_t>(top_down.size());
  image->bytes_per_pixel = bytes_per_pixel;
  image->stride = (image->width * bytes_per_pixel + 3) & ~3u;
  image->size = image->stride * image->height;
  image->pixels.reset(new uint8_t[image->size]);
  memset(image->pixels.get(), 0xAB, image->size);  // padding that must never count
  for (uint32_t y = 0; y < image->height; ++y) {
    uint8_t* row = image->pixels.get() + size_t{image->height - 1 - y} * image->stride;
    for (uint32_t x = 0; x < image->width; ++x)
      memcpy(row + size_t{x} * bytes_per_pixel, top_down[y][x].data(), bytes_per_pixel);
  }
  return image;
}

// The thumbnail's pixel at column x, row y counted from the top.
Pixel pixel_at(const Image& image, uint32_t x, uint32_t y) {
  Pixel pixel;
  memcpy(pixel.data(),
         image.pixels.get() + size_t{image.height - 1 - y} * image.stride + size_t{x} * 4, 4);
  return pixel;
}

// Each thumbnail pixel averages a 2 x 2 block in premultiplied form (a = alpha, c = colour):
// alpha = round(sum a / 4), colour = round(sum a*c / sum a).
TEST(ThumbnailTest, HalvesAFourByFourPictureInPremultipliedForm) {
  const Pixel red{0, 0, 200, 255}, clear{0, 0, 0, 0}, half_blue{100, 0, 0, 128},
      half_green{0, 50, 0, 128}, half_teal{40, 80, 120, 128}, clear_white{255, 255, 255, 0};
  auto gray = [](uint8_t v) { return Pixel{v, v, v, 255}; };
  auto picture = picture_of({{red, clear, half_teal, clear},
                             {half_blue, half_green, clear, half_teal},
                             {clear_white, clear_white, gray(0), gray(10)},
                             {clear_white, clear_white, gray(20), gray(31)}},
                            4);
  auto thumbnail = make_thumbnail(*picture, 2);
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(thumbnail->width, 2u);
  EXPECT_EQ(thumbnail->height, 2u);
  EXPECT_EQ(thumbnail->bytes_per_pixel, 4u);
  EXPECT_EQ(thumbnail->stride, 8u);
  EXPECT_EQ(thumbnail->size, 16u);
  // Top left: sum a = 255 + 0 + 128 + 128 = 511, alpha = round(127.75) = 128;
  // blue = 128*100 / 511 = 25.05 -> 25; green = 128*50 / 511 = 12.52 -> 13;
  // red = 255*200 / 511 = 99.80 -> 100 (a straight average would darken it to 50).
  EXPECT_EQ(pixel_at(*thumbnail, 0, 0), (Pixel{25, 13, 100, 128}));
  // Top right: two half-transparent teal pixels and two clear ones: alpha = 256 / 4 = 64, and
  // the colour stays teal: 128*40*2 / 256 = 40, 80, 120.
  EXPECT_EQ(pixel_at(*thumbnail, 1, 0), (Pixel{40, 80, 120, 64}));
  // Bottom left: clear pixels lend no colour, whatever colour bytes they hold.
  EXPECT_EQ(pixel_at(*thumbnail, 0, 1), (Pixel{0, 0, 0, 0}));
  // Bottom right: opaque grays 0, 10, 20, 31: 61 / 4 = 15.25 -> 15, alpha 255.
  EXPECT_EQ(pixel_at(*thumbnail, 1, 1), (Pixel{15, 15, 15, 255}));
}

// Three pixels onto two: the first thumbnail pixel covers pixel 0 and half of pixel 1, the
// second the other half of pixel 1 and pixel 2, so the weights are 1, 1/2 and 1/2, 1.
TEST(ThumbnailTest, WeighsPixelsByCoveredAreaForRatiosThatAreNotWholeNumbers) {
  // Alpha 0, 255, 51 with colours -, 90, 210:
  // left: sum w*a = 255 * 1/2, alpha = 127.5 / 1.5 = 85, colour = 90;
  // right: sum w*a = 255 * 1/2 + 51 = 178.5, alpha = 178.5 / 1.5 = 119,
  // colour = (127.5*90 + 51*210) / 178.5 = 124.29 -> 124.
  auto picture =
      picture_of({{Pixel{9, 9, 9, 0}, Pixel{90, 90, 90, 255}, Pixel{210, 210, 210, 51}}}, 4);
  auto thumbnail = make_thumbnail(*picture, 2);
  ASSERT_NE(thumbnail, nullptr);
  ASSERT_EQ(thumbnail->width, 2u);
  ASSERT_EQ(thumbnail->height, 1u);
  EXPECT_EQ(pixel_at(*thumbnail, 0, 0), (Pixel{90, 90, 90, 85}));
  EXPECT_EQ(pixel_at(*thumbnail, 1, 0), (Pixel{124, 124, 124, 119}));
}

// Pictures without alpha give opaque thumbnails; a 1-byte picture's colours come from its
// colour table as a BMP file stores it, past `palette_count` from the gray ramp. The three forms
// of the opaque grays 0, 90, 210 give (2*0 + 90) / 3 = 30 and (90 + 2*210) / 3 = 170.
TEST(ThumbnailTest, OpaqueAndPalettePictures) {
  auto three_bytes =
      picture_of({{Pixel{0, 0, 0, 0}, Pixel{90, 90, 90, 0}, Pixel{210, 210, 210, 0}}}, 3);
  // Indices 0, 1 and 210; the table holds 2 entries, so 210 is the gray ramp's 210.
  auto palette = picture_of({{Pixel{0}, Pixel{1}, Pixel{210}}}, 1);
  palette->palette[0] = 0x00000000;
  palette->palette[1] = 0x005A5A5A;    // blue, green, red 90
  palette->palette[210] = 0x00FF00FF;  // past the count: not used
  palette->palette_count = 2;
  for (const Image* picture : {three_bytes.get(), palette.get()}) {
    SCOPED_TRACE(picture->bytes_per_pixel);
    auto thumbnail = make_thumbnail(*picture, 2);
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->bytes_per_pixel, 4u);
    EXPECT_EQ(pixel_at(*thumbnail, 0, 0), (Pixel{30, 30, 30, 255}));
    EXPECT_EQ(pixel_at(*thumbnail, 1, 0), (Pixel{170, 170, 170, 255}));
  }
  // With no count, all 256 entries are the picture's own.
  palette->palette_count = 0;
  auto thumbnail = make_thumbnail(*palette, 3);
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(pixel_at(*thumbnail, 2, 0), (Pixel{255, 0, 255, 255}));
}

// The longer side becomes the given length, the other in proportion (rounded, at least 1);
// smaller pictures keep their size, and keep their pixels.
TEST(ThumbnailTest, Sizes) {
  const struct {
    uint32_t width, height, longest_side, thumbnail_width, thumbnail_height;
  } cases[] = {
      {1000, 1500, 256, 171, 256},  // 1000 * 256 / 1500 = 170.67
      {1500, 1000, 256, 256, 171}, {512, 300, 256, 256, 150},
      {257, 3, 256, 256, 3},                                 // 3 * 256 / 257 = 2.99
      {3000, 1, 256, 256, 1},                                // never below one pixel
      {256, 256, 256, 256, 256},   {100, 50, 256, 100, 50},  // never enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<std::vector<Pixel>> rows(c.height, std::vector<Pixel>(c.width, Pixel{1, 2, 3, 4}));
    auto thumbnail = make_thumbnail(*picture_of(rows, 4), c.longest_side);
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->width, c.thumbnail_width);
    EXPECT_EQ(thumbnail->height, c.thumbnail_height);
    EXPECT_EQ(thumbnail->stride, c.thumbnail_width * 4);
    EXPECT_EQ(pixel_at(*thumbnail, c.thumbnail_width - 1, 0), (Pixel{1, 2, 3, 4}));
  }
  // Kept at its size, an RGBA picture keeps every pixel.
  auto picture = picture_of(
      {{Pixel{1, 2, 3, 4}, Pixel{5, 6, 7, 8}}, {Pixel{9, 10, 11, 255}, Pixel{0, 0, 0, 1}}}, 4);
  auto same = make_thumbnail(*picture);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(same->pixels.get(), same->pixels.get() + same->size),
            std::vector<uint8_t>(picture->pixels.get(), picture->pixels.get() + picture->size));
}

// Records that hold no picture to scale give no thumbnail.
TEST(ThumbnailTest, NoThumbnailForRecordsWithoutAPicture) {
  auto two_bytes = picture_of({{Pixel{1, 2, 0, 0}}}, 2);  // 16-bit pixels are not composited
  Image empty;                                            // no pixels at all
  auto short_buffer = picture_of({{Pixel{1, 2, 3, 4}}, {Pixel{1, 2, 3, 4}}}, 4);
  short_buffer->size = 4;  // one row of two
  for (const Image* picture : {two_bytes.get(), &empty, short_buffer.get()})
    EXPECT_EQ(make_thumbnail(*picture), nullptr);
}

}  // namespace

namespace {

// The most bytes that make_thumbnail holds at once, as the allocator hands them out, is no
// more than thumbnail_bytes counts for the memory budget (and not far below it): wide and tall
// pictures, where the scaling's shares along the long side are most of it, and small ones.
// (The count took the shares as nothing: a picture 16 million pixels wide held 16 bytes a
// column more than its grant.)
TEST(ThumbnailTest, TheCountedBytesAreTheMostItHolds) {
  if (!PeakAllocation::kMeasures)
    GTEST_SKIP() << "allocations are measured under the address sanitizer only";
  struct Case {
    uint32_t width, height, bytes_per_pixel;
  };
  for (const Case& c :
       {Case{200000, 1, 4}, Case{3, 90000, 3}, Case{1500, 1100, 4}, Case{100, 50, 1}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bytes_per_pixel);
    Image picture;
    picture.adopt(blank_raster(c.width, c.height, c.bytes_per_pixel));
    int64_t most = 0;
    {
      const PeakAllocation peak;
      std::unique_ptr<Image> thumbnail = make_thumbnail(picture);
      most = peak.most();
      ASSERT_NE(thumbnail, nullptr);
    }
    const int64_t counted = static_cast<int64_t>(thumbnail_bytes(c.width, c.height));
    EXPECT_LE(most, counted + 1024);
    EXPECT_GE(most, counted - counted / 4 - 1024);
  }
}

}  // namespace
