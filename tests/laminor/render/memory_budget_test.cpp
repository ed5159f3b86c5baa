// The memory budget: grants in walk order, never more at once than the budget (but for one
// combination that has it to itself), around the render step of the pipeline; and the bytes
// planning counts for a combination, from its layers' probes.

#include "laminor/render/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/png_encoder.h"
#include "image/thumbnail.h"
#include "laminor/layer_fixture.h"
#include "laminor/render/layer_cache.h"

namespace {

// Waits until `budget` has `count` combinations waiting (blocked in acquire), or `granted` is
// set (a grant the rule forbids came instead).
void wait_for_waiting(const MemoryBudget& budget, size_t count, const std::atomic<bool>& granted) {
  while (budget.waiting() != count && !granted.load())
    std::this_thread::yield();
}

// Among the waiting, the earliest in walk order is served first and none overtakes it, not
// even one that would fit; one larger than the whole budget waits for every holder to give its
// bytes back, and then has the budget to itself.
TEST(MemoryBudgetTest, TheEarliestWaitingIsServedFirst) {
  MemoryBudget budget(100);
  std::atomic<bool> huge_granted{false}, late_granted{false};
  auto first = std::make_unique<MemoryBudget::Grant>(budget.acquire(0, 70));
  MemoryBudget::Grant huge, late;
  std::thread huge_thread([&] {
    huge = budget.acquire(1, 250);  // more than the budget
    huge_granted = true;
  });
  wait_for_waiting(budget, 1, huge_granted);
  std::thread late_thread([&] {
    late = budget.acquire(3, 10);  // would fit beside the first, but 1 waits before it
    late_granted = true;
  });
  wait_for_waiting(budget, 2, late_granted);
  EXPECT_FALSE(huge_granted.load());
  EXPECT_FALSE(late_granted.load());

  first.reset();  // 1 now has the budget to itself
  huge_thread.join();
  wait_for_waiting(budget, 1, late_granted);
  EXPECT_FALSE(late_granted.load());
  EXPECT_EQ(budget.high_water(), 250u);

  huge = MemoryBudget::Grant();  // gives its bytes back
  late_thread.join();
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.high_water(), 250u);
  // Nothing to grant: no waiting, whatever is held.
  const MemoryBudget::Grant none = budget.acquire(9, 0);
}

// Through the pipeline with a render step of the test's own: at any moment the combinations
// inside the step hold no more than the budget, one larger than the budget renders alone, and
// the run is committed in walk order as without a budget.
TEST(MemoryBudgetTest, ThePipelineRendersWithinTheBudget) {
  constexpr uint64_t kBudget = 1000;
  constexpr int kItems = 60;
  std::vector<uint64_t> needs(kItems);
  std::mt19937 random(7);
  for (int i = 0; i < kItems; ++i)
    needs[i] = std::uniform_int_distribution<uint64_t>(0, 600)(random);
  needs[17] = 2500;  // past the budget
  needs[40] = 1000;  // the whole budget
  for (unsigned jobs : {2u, 8u}) {
    SCOPED_TRACE(jobs);
    MemoryBudget budget(kBudget);
    std::mutex mutex;
    uint64_t held = 0, most = 0;
    int inside = 0;
    bool alone_broken = false;
    std::vector<std::string> printed;
    RenderStep fake = [&](const CombinationPlan& plan) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        held += plan.render_bytes;
        ++inside;
        most = std::max(most, held);
        if (plan.render_bytes > kBudget && inside != 1)
          alone_broken = true;
        if (inside > 1 && held > kBudget)
          alone_broken = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50 + plan.render_bytes % 200));
      std::lock_guard<std::mutex> lock(mutex);
      held -= plan.render_bytes;
      --inside;
      RenderedCombination rendered;
      rendered.report.note(Stream::out, plan.output_name + "\n");
      return rendered;
    };
    PipelineHooks hooks;
    hooks.print = [&](const Report& report) { printed.push_back(report.lines.at(0).text); };
    RenderPipeline pipeline(jobs, 4 * jobs, budgeted_render_step(&budget, fake), hooks);
    std::vector<std::string> expected;
    for (int i = 0; i < kItems; ++i) {
      CombinationPlan plan;
      plan.output_name = std::to_string(i);
      plan.walk_position = i;
      plan.render_bytes = needs[i];
      expected.push_back(plan.output_name + "\n");
      ASSERT_TRUE(pipeline.add(std::move(plan)));
    }
    ASSERT_TRUE(pipeline.finish());
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(alone_broken);
    EXPECT_EQ(most, 2500u);  // the one past the budget, alone
    EXPECT_EQ(budget.high_water(), 2500u);
    EXPECT_EQ(budget.waiting(), 0u);
  }
}

// A definition-free plan of `part` under `layers`, written as a BMP picture.
CombinationPlan plan_of(const std::string& name, const std::string& part,
                        std::vector<std::string> layers) {
  CombinationPlan plan;
  plan.output_name = "merged/" + name + ".bmp";
  plan.part_source = part;
  plan.layers = std::move(layers);
  return plan;
}

// A 3 x 3 layer whose hot-spot lies far off makes a canvas far larger than its files: planning
// counts the canvas as compositing grows it, so that four workers render no more such
// combinations at once than the budget holds, and the pictures written are the canvases
// counted. (Without the budget each worker held its own canvas.)
TEST(MemoryBudgetTest, FarHotSpotCanvasesAreCountedBeforeTheyAreMade) {
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  const std::vector<Pixel> row(3, Pixel{9, 9, 9, 255});
  write_file("part.bmp", bmp_file({row, row, row}, 4));
  write_file("part+description.txt", hot_spot(0, 0));
  write_file("far.bmp", bmp_file({row, row, row}, 4));
  write_file("far+description.txt", hot_spot(-1500, -1500));
  LayerProbes probes(LayerOptions{});
  // The part and the layer (36 bytes each), and the canvas from (0, 0) to (1503, 1503).
  constexpr uint64_t kCanvas = uint64_t{1503} * 4 * 1503;
  const uint64_t one = render_bytes(plan_of("a", "part.png", {"far.png"}), &probes);
  EXPECT_EQ(one, 36 + 36 + kCanvas);
  // A PNG writer and a thumbnail add the PNG encoder's buffers for the canvas and the
  // thumbnail's own bytes (its picture and scaling, the encoder's buffers for it).
  CombinationPlan png = plan_of("a", "part.png", {"far.png", "far.png"});
  png.writer = format_writer(OutputFormat::png, {});
  png.thumbnail_path = "merged/thumbnails/a.png";
  const PngEncoding fast = png_encoding_for(PngCompression::fast, 4);
  EXPECT_EQ(render_bytes(png, &probes), 36 + 36 + kCanvas + png_encoder_bytes(1503, 1503, 4, fast) +
                                            thumbnail_bytes(1503, 1503) +
                                            png_encoder_bytes(256, 256, 4, fast));
  // The smallest files' encoder holds all the filtered rows and their compressed form.
  png.writer = format_writer(OutputFormat::png, {.png_level = PngCompression::small});
  png.thumbnail_path.clear();
  EXPECT_EQ(render_bytes(png, &probes),
            36 + 36 + kCanvas +
                png_encoder_bytes(1503, 1503, 4, png_encoding_for(PngCompression::small, 4)));
  EXPECT_GT(png_encoder_bytes(1503, 1503, 4, png_encoding_for(PngCompression::small, 4)),
            2 * kCanvas);

  MemoryBudget budget(2 * one + one / 2);  // room for two canvases, not three
  LayerCache cache(LayerOptions{}, 1 << 20, &probes);
  std::atomic<int> inside{0}, most{0};
  RenderStep step = [&](const CombinationPlan& plan) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    RenderedCombination rendered =
        render_combination(plan, [&cache](const std::string& source) { return cache.get(source); });
    --inside;
    return rendered;
  };
  RenderPipeline pipeline(4, 16, budgeted_render_step(&budget, step));
  for (int i = 0; i < 8; ++i) {
    CombinationPlan plan = plan_of(std::to_string(i), "part.png", {"far.png"});
    plan.walk_position = i;
    plan.render_bytes = render_bytes(plan, &probes);
    ASSERT_TRUE(pipeline.add(std::move(plan)));
  }
  ASSERT_TRUE(pipeline.finish());
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(budget.high_water(), 2 * one);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(std::filesystem::file_size("merged/" + std::to_string(i) + ".bmp"), 54 + kCanvas);
}

// With --canvas=pose every combination of a pose is placed on the pose's canvas, however small
// its own layers: planning counts that canvas (beside the composite it is copied from) and the
// writer's and thumbnail's bytes at its size, so that workers render no more such combinations
// at once than the budget holds. (Before, each counted only its own 3 x 3 box.)
TEST(MemoryBudgetTest, PoseCanvasesAreCountedForEveryCombinationOfThePose) {
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  const std::vector<Pixel> row(3, Pixel{9, 9, 9, 255});
  write_file("part.bmp", bmp_file({row, row, row}, 4));
  write_file("part+description.txt", hot_spot(0, 0));
  LayerProbes probes(LayerOptions{});
  // The pose's canvas from (-1500, -1500) to (3, 3), as a far layer of another combination of
  // the pose makes it.
  const LayerBox pose{-1500, -1500, 1503, 1503};
  constexpr uint64_t kCanvas = uint64_t{1503} * 4 * 1503;
  CombinationPlan plan = plan_of("a", "part.png", {});
  plan.canvas = pose;
  const uint64_t one = render_bytes(plan, &probes);
  EXPECT_EQ(one, 36 + 36 + kCanvas);
  plan.writer = format_writer(OutputFormat::png, {});
  plan.thumbnail_path = "merged/thumbnails/a.png";
  const PngEncoding fast = png_encoding_for(PngCompression::fast, 4);
  EXPECT_EQ(render_bytes(plan, &probes),
            36 + 36 + kCanvas + png_encoder_bytes(1503, 1503, 4, fast) +
                thumbnail_bytes(1503, 1503) + png_encoder_bytes(256, 256, 4, fast));
  // A canvas past the compositing limits is refused before it is made, and counts as nothing.
  plan.canvas = LayerBox{0, 0, 40000, 40000};
  plan.thumbnail_path.clear();
  plan.writer = format_writer(OutputFormat::bmp, {});
  EXPECT_EQ(render_bytes(plan, &probes), 36 + 36);

  MemoryBudget budget(2 * one + one / 2);  // room for two pose canvases, not three
  LayerCache cache(LayerOptions{}, 1 << 20, &probes);
  std::atomic<int> inside{0}, most{0};
  RenderStep step = [&](const CombinationPlan& plan) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    RenderedCombination rendered =
        render_combination(plan, [&cache](const std::string& source) { return cache.get(source); });
    --inside;
    return rendered;
  };
  RenderPipeline pipeline(4, 16, budgeted_render_step(&budget, step));
  for (int i = 0; i < 8; ++i) {
    CombinationPlan plan = plan_of(std::to_string(i), "part.png", {});
    plan.walk_position = i;
    plan.canvas = pose;
    plan.render_bytes = render_bytes(plan, &probes);
    ASSERT_TRUE(pipeline.add(std::move(plan)));
  }
  ASSERT_TRUE(pipeline.finish());
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(budget.high_water(), 2 * one);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(std::filesystem::file_size("merged/" + std::to_string(i) + ".bmp"), 54 + kCanvas);
}

// A BMP file of 154 bytes that claims 11585 x 11585 pixels is decoded to 512 MiB of zeros, and
// its copy as the canvas takes as much again: planning counts both from the header, so that a
// budget of 1.5 GiB renders such combinations one at a time however many workers wait.
TEST(MemoryBudgetTest, TruncatedBmpHeadersAreCountedAtTheSizeTheyClaim) {
  ScratchFolder folder;
  const std::vector<uint8_t> bmp = truncated_square_bmp();
  for (int i = 0; i < 4; ++i) {
    write_file("square" + std::to_string(i) + ".bmp", bmp);
    write_file("square" + std::to_string(i) + "+description.txt", hot_spot(0, 0));
  }
  LayerProbes probes(LayerOptions{});
  constexpr uint64_t kPicture = uint64_t{11585} * 4 * 11585;  // 536,848,900
  MemoryBudget budget(uint64_t{3} << 29);
  std::atomic<int> inside{0};
  std::atomic<bool> together{false};
  RenderStep fake = [&](const CombinationPlan&) {
    if (++inside > 1)
      together = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
    return RenderedCombination{};
  };
  RenderPipeline pipeline(4, 16, budgeted_render_step(&budget, fake));
  for (int i = 0; i < 4; ++i) {
    CombinationPlan plan = plan_of(std::to_string(i), "square" + std::to_string(i) + ".png", {});
    plan.walk_position = i;
    plan.render_bytes = render_bytes(plan, &probes);
    EXPECT_EQ(plan.render_bytes, 2 * kPicture);
    ASSERT_TRUE(pipeline.add(std::move(plan)));
  }
  ASSERT_TRUE(pipeline.finish());
  EXPECT_FALSE(together.load());
  EXPECT_EQ(budget.high_water(), 2 * kPicture);
}

}  // namespace
