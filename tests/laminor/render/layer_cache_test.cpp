#include "laminor/render/layer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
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

namespace {

// Threads that wait for a layer another thread is loading share that load's failure when it
// throws (memory running out), each woken and failing with it, instead of loading it again or
// waiting on; the failure is not kept, so the next request loads the layer afresh. A layer too
// large to keep is shared with the threads that waited for it.
TEST(LayerCacheTest, ThreadsWaitingForAFailedLoadFailWithIt) {
  std::atomic<int> loads{0};
  std::atomic<bool> inside{false}, fail{true};
  LayerCache cache(
      [&](const std::string&) {
        ++loads;
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (fail.load())
          throw std::bad_alloc();
        LoadedLayer layer;
        layer.image = std::make_unique<Image>();
        layer.image->adopt(blank_raster(8, 1, 4));
        return layer;
      },
      16);
  for (bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "the load throws" : "too large to keep");
    fail = failing;
    loads = 0;
    inside = false;
    std::atomic<int> failed{0};
    std::vector<std::shared_ptr<const LoadedLayer>> seen(5);
    std::vector<std::thread> threads;
    auto ask = [&](size_t i) {
      try {
        seen[i] = cache.get("a.png");
      } catch (const std::bad_alloc&) {
        ++failed;
      }
    };
    threads.emplace_back(ask, 0);
    while (!inside.load())
      std::this_thread::yield();
    for (size_t i = 1; i < seen.size(); ++i)
      threads.emplace_back(ask, i);
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(failed.load(), failing ? 5 : 0);
    for (const auto& layer : seen)
      EXPECT_EQ(layer, seen[0]);
  }
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

}  // namespace
