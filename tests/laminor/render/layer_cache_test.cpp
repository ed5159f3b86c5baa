#include "laminor/render/layer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "laminor/layer_fixture.h"

namespace {

// A layer "<stem>.bmp" of width x 1 opaque pixels (4 bytes each) with its description file.
void write_bmp_layer(const std::string& stem, size_t width) {
  write_file(stem + ".bmp", bmp_file({std::vector<Pixel>(width, Pixel{1, 2, 3, 255})}, 4));
  write_file(stem + "+description.txt", hot_spot(0, 0));
}

// Many threads asking for the same layers at once get one shared load of each.
TEST(LayerCacheTest, ThreadsShareOneLoadOfEachLayer) {
  ScratchFolder folder;
  for (int i = 0; i < 4; ++i)
    write_bmp_layer("l" + std::to_string(i), 8);
  LayerCache cache(LayerOptions{}, 1 << 20);
  std::vector<std::shared_ptr<const LoadedLayer>> seen(16 * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&cache, &seen, t] {
      for (int i = 0; i < 4; ++i)
        seen[t * 4 + i] = cache.get("l" + std::to_string((i + t) % 4) + ".png");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < 16; ++t) {
    for (int i = 0; i < 4; ++i) {
      const auto& layer = seen[t * 4 + i];
      ASSERT_NE(layer->image, nullptr);
      EXPECT_EQ(layer.get(), cache.get("l" + std::to_string((i + t) % 4) + ".png").get());
    }
  }
  EXPECT_EQ(cache.kept_bytes(), 4u * 32);
}

// Past the budget the least recently used layers go; a picture larger than the budget is used
// but never kept; a failed load is kept as that failure.
TEST(LayerCacheTest, KeepsWithinItsBudget) {
  ScratchFolder folder;
  write_bmp_layer("a", 4);     // 16 bytes
  write_bmp_layer("b", 4);     // 16 bytes
  write_bmp_layer("c", 4);     // 16 bytes
  write_bmp_layer("big", 16);  // 64 bytes
  LayerCache cache(LayerOptions{}, 40);
  const auto a = cache.get("a.png");
  cache.get("b.png");
  EXPECT_EQ(cache.get("a.png"), a);  // a is now the most recent
  cache.get("c.png");                // b goes
  EXPECT_EQ(cache.kept_bytes(), 32u);
  EXPECT_EQ(cache.get("a.png"), a);
  const auto big = cache.get("big.png");
  ASSERT_NE(big->image, nullptr);
  EXPECT_NE(cache.get("big.png"), big);
  EXPECT_EQ(cache.kept_bytes(), 32u);

  const auto missing = cache.get("missing.png");
  EXPECT_TRUE(missing->report.failed);
  write_bmp_layer("missing", 1);  // Files are taken as unchanged: the failure stays.
  EXPECT_EQ(cache.get("missing.png"), missing);
}

}  // namespace
