#include "codecs/png_order_x86.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/png_filters.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The shuffled order only moves bytes, so it equals the plain loop on every input once it puts
// every byte of every row length where the plain loop does: rows of 0 to 80 pixels (every count
// of five-pixel steps and every rest), each byte marked by its place, and then every value at
// every place of a row. The row after the written bytes stays untouched.
TEST(PngOrderX86Test, ShufflesPutEveryByteWhereThePlainLoopDoes) {
  if (!png_order_shuffles_available())
    GTEST_SKIP() << "this processor has no byte shuffles";
  for (uint32_t width = 0; width <= 80; ++width) {
    SCOPED_TRACE(width);
    const size_t bytes = 3 * size_t{width};
    for (uint8_t mark : {uint8_t{0}, uint8_t{101}}) {
      Bytes source(bytes + 16);
      for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i + mark);
      Bytes plain(bytes + 16, 0xEE), shuffled(bytes + 16, 0xEE), whole(bytes + 16, 0xEE);
      to_png_order_plain(source.data(), width, 3, plain.data());
      const uint32_t done = bgr_to_png_order_shuffled(source.data(), width, shuffled.data());
      EXPECT_EQ(done % 5, 0u);
      EXPECT_TRUE(width == 0 ? done == 0 : done < width);
      EXPECT_GE(done + 10, width);  // at most one step and a pixel are left to the plain loop
      // What the shuffles did is the plain loop's for those pixels; the rest is untouched but
      // for the one byte past them that the last step writes as it stands.
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 3 * static_cast<ptrdiff_t>(done),
                             shuffled.begin()));
      for (size_t i = 3 * size_t{done} + (done > 0 ? 1 : 0); i < shuffled.size(); ++i)
        ASSERT_EQ(shuffled[i], 0xEE) << i;
      to_png_order(source.data(), width, 3, whole.data());
      EXPECT_EQ(whole, plain);
    }
  }
  // Every value at every place of a row of 23 pixels (four steps and three pixels).
  Bytes source(69), plain(69), shuffled(69);
  for (int value = 0; value < 256; ++value) {
    for (size_t at = 0; at < source.size(); ++at) {
      for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i == at ? value : 255 - i);
      to_png_order_plain(source.data(), 23, 3, plain.data());
      to_png_order(source.data(), 23, 3, shuffled.data());
      ASSERT_EQ(shuffled, plain) << "value " << value << " at " << at;
    }
  }
}

}  // namespace
