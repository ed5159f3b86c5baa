#include "codecs/decoded_picture.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

// The buffer of a picture is bounded by its bytes, at 512 MiB, whatever its sides.
TEST(DecodedPictureTest, PlanRasterBoundsTheBufferByBytes) {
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

}  // namespace
