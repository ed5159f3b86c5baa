#include "codecs/raster.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The buffer of a picture is bounded by its bytes, at 512 MiB, whatever its sides.
TEST(RasterTest, PlanRasterBoundsTheBufferByBytes) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t bytes_per_pixel;
    bool fits;
    uint32_t stride;
    uint32_t size;
  } cases[] = {
      {5, 3, 3, true, 16, 48},
      {16384, 8192, 4, true, 65536, 512u << 20},  // exactly 512 MiB
      {16384, 8193, 4, false, 0, 0},              // one row more
      {1, 134217728, 1, true, 4, 512u << 20},     // a column of 2^27 rows
      {1, 134217729, 1, false, 0, 0},
      {536870912, 1, 1, true, 536870912, 512u << 20},  // a row of 2^29 pixels
      {536870909, 1, 1, true, 536870912, 512u << 20},  // padded up to the limit
      {536870913, 1, 1, false, 0, 0},
      {0xFFFFFFFF, 1, 4, false, 0, 0},          // a row of 16 GiB
      {0xFFFFFFFF, 0xFFFFFFFF, 0, true, 0, 0},  // no bytes at all
      {0xFFFFFFFF, 0, 4, false, 0, 0},          // a row past the limit, even without rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                 std::to_string(c.bytes_per_pixel));
    uint32_t stride = 77;
    uint32_t size = 77;
    ASSERT_EQ(plan_raster(c.width, c.height, c.bytes_per_pixel, &stride, &size), c.fits);
    EXPECT_EQ(stride, c.fits ? c.stride : 77u);
    EXPECT_EQ(size, c.fits ? c.size : 77u);
  }
}

// The colour table a BMP file of a 1-byte picture stores: the picture's entries, all 256 for a
// count of 0, and the grey ramp (i, i, i, 0) past them.
TEST(RasterTest, StoredColourTableIsThePicturesEntriesThenTheGreyRamp) {
  ColourTable palette;
  palette.fill(0x00ABCDEF);
  struct Case {
    uint32_t palette_count;
    uint32_t entries;
  } cases[] = {{0, 256}, {1, 1}, {16, 16}, {255, 255}, {256, 256}, {1000, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.palette_count);
    EXPECT_EQ(stored_colour_entries(c.palette_count), c.entries);
    const ColourTable table = stored_colour_table(c.palette_count, palette);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table.data());
    for (uint32_t i = 0; i < kColourTableEntries; ++i) {
      const uint8_t* entry = bytes + i * 4;
      if (i < c.entries) {
        ASSERT_EQ(table[i], 0x00ABCDEFu) << i;
        continue;
      }
      ASSERT_EQ(entry[0], i) << i;  // blue
      ASSERT_EQ(entry[1], i) << i;  // green
      ASSERT_EQ(entry[2], i) << i;  // red
      ASSERT_EQ(entry[3], 0) << i;  // reserved
    }
  }
  const ColourTable grey = grey_colour_table();
  EXPECT_EQ(grey[0], 0u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(grey.data())[200 * 4 + 1], 200);
}

// A blank picture has the padded rows of its sides and zero bytes, padding included; a copy
// has every field and its own bytes.
TEST(RasterTest, BlankAndCopiedRasters) {
  Raster blank = blank_raster(5, 3, 3);
  EXPECT_EQ(blank.stride, 16u);  // 15 bytes of pixels padded to 16
  EXPECT_EQ(blank.size, 48u);
  ASSERT_NE(blank.pixels, nullptr);
  for (uint32_t i = 0; i < blank.size; ++i)
    ASSERT_EQ(blank.pixels[i], 0) << i;
  EXPECT_EQ(blank.palette_count, 0u);

  blank.pixels[47] = 9;
  blank.palette[3] = 0x00010203;
  blank.palette_count = 4;
  const Raster copy = copy_raster(blank);
  EXPECT_NE(copy.pixels.get(), blank.pixels.get());
  EXPECT_EQ(copy.pixels[47], 9);
  EXPECT_EQ(std::vector<uint8_t>(copy.pixels.get(), copy.pixels.get() + copy.size),
            std::vector<uint8_t>(blank.pixels.get(), blank.pixels.get() + blank.size));
  EXPECT_EQ(copy.width, 5u);
  EXPECT_EQ(copy.height, 3u);
  EXPECT_EQ(copy.bytes_per_pixel, 3u);
  EXPECT_EQ(copy.stride, 16u);
  EXPECT_EQ(copy.size, 48u);
  EXPECT_EQ(copy.palette, blank.palette);
  EXPECT_EQ(copy.palette_count, 4u);

  // A record without pixels copies as one without pixels.
  Raster empty;
  empty.width = 7;
  const Raster empty_copy = copy_raster(empty);
  EXPECT_EQ(empty_copy.pixels, nullptr);
  EXPECT_EQ(empty_copy.width, 7u);
}

}  // namespace
