// How many combinations may wait to be put in place, and a run at that window on a file system
// without nameless files, where each waiting picture holds a cleanup slot.

#include "laminor/run/pipeline_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/output_file.h"
#include "common/signal_cleanup.h"
#include "common/temp_folder.h"
#include "laminor/render/render_pipeline.h"

namespace {

TEST(PipelineWindowTest, FourPerWorkerWithinTheDescriptorsAndCleanupSlots) {
  struct Case {
    const char* what;
    WindowLimits limits;
    size_t window;
  };
  const Case kCases[] = {
      // 4 per job: 32; descriptors (65536 - 64 - 32) / 2; slots 256 - 4.
      {"plenty of both", {8, false, 65536, 256}, 32},
      // 4 x 100 = 400, but (256 - 4) slots hold 252 pictures.
      {"many workers, the slots bound it", {100, false, 65536, 256}, 252},
      // With thumbnails two slots a combination: (256 - 4) / 2.
      {"many workers with the gallery", {100, true, 65536, 256}, 126},
      // (1024 - 64 - 400) / 2 = 280 descriptors' worth, slots 252.
      {"few descriptors", {100, false, 1024, 256}, 252},
      // (512 - 64 - 400) / 2 = 24.
      {"fewer descriptors", {100, false, 512, 256}, 24},
      // (10 - 4) / 1 = 6 slots left by others.
      {"slots taken by other files", {8, false, 65536, 10}, 6},
      // Nothing to spare in either: still one at a time.
      {"nothing spare", {8, true, 16, 2}, 1},
      // One job: 4.
      {"one job", {1, false, 65536, 256}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pipeline_window(c.limits), c.window);
  }
}

// What the window leaves is shared out: half to the probes' kept files (at most their own bound),
// the rest to threads beside the pipeline at two files each (at most the jobs, at least one);
// with little to share, nothing is kept open and one thread reads.
TEST(PipelineWindowTest, TheDescriptorsLeftBesideTheWindowAreSharedOut) {
  struct Case {
    const char* what;
    WindowLimits limits;
    size_t window, kept_files;
    unsigned readers;
  };
  const Case kCases[] = {
      // 65536 - 64 - 32 - 64 = 65376: 256 kept, the jobs read.
      {"plenty", {8, false, 65536, 256}, 32, 256, 8},
      // 200 - 64 - 8 - 16 = 112: 56 kept, (112 - 56) / 2 = 28 readers, 2 jobs.
      {"ulimit -n 200, two jobs", {2, false, 200, 256}, 8, 56, 2},
      // 200 - 64 - 60: a window of 38 takes the rest.
      {"ulimit -n 200, fifteen jobs", {15, false, 200, 256}, 38, 0, 1},
      // 300 - 64 - 16 - 16 x 4 (a picture and its thumbnail) = 156: 78 kept, 4 readers.
      {"with the gallery", {4, true, 300, 256}, 16, 78, 4},
      {"ulimit -n 16", {16, false, 16, 256}, 1, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const DescriptorShares shares = descriptor_shares(c.limits, 256);
    EXPECT_EQ(shares.window, c.window);
    EXPECT_EQ(shares.kept_files, c.kept_files);
    EXPECT_EQ(shares.readers, c.readers);
  }
  EXPECT_EQ(descriptor_shares({8, false, 65536, 256}, 10).kept_files, 10u);
  // The check's workers: 4 files each beside the 64 kept back.
  EXPECT_EQ(reader_threads(12, 8), 1u);
  EXPECT_EQ(reader_threads(64 + 4 * 3, 8), 3u);
  EXPECT_EQ(reader_threads(65536, 8), 8u);
}

// 100 workers with the window the limits give, on a file system that has no nameless files:
// every waiting picture is a hidden named file holding a cleanup slot. The first combination
// is not finished until every other one in the window is, so the window fills up completely;
// no file may fail for want of a slot ("Too many open files").
TEST(PipelineWindowTest, ManyWorkersWithNamedTemporaryFilesFindACleanupSlotForEachPicture) {
  TempFolder folder;
  set_output_tmpfile_enabled(false);
  WindowLimits limits;
  limits.jobs = 100;
  limits.descriptors = 65536;
  limits.cleanup_slots = static_cast<uint64_t>(free_temporary_file_slots());
  const size_t window = pipeline_window(limits);
  std::atomic<size_t> prepared{0};
  std::atomic<int> refused{0};
  RenderStep step = [&](const CombinationPlan& plan) {
    RenderedCombination rendered;
    if (plan.output_name.ends_with("/0")) {
      // Waits (a while at most) for the rest of the window to be written.
      for (int wait = 0; wait < 2000 && prepared.load() + 1 < window; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const OutputChunk chunk = {"x", 1};
    const OutputResult result =
        prepare_output_file(plan.output_name, {&chunk, 1}, 0644, "", &rendered.output);
    if (!result.ok()) {
      ++refused;
      rendered.report.fail(Stream::err, output_failure_line(plan.output_name, result));
    }
    ++prepared;
    return rendered;
  };
  bool ok = true;
  {
    RenderPipeline pipeline(limits.jobs, window, step, {});
    for (int n = 0; n < 600 && ok; ++n) {
      CombinationPlan plan;
      plan.output_name = folder.path() + "/" + std::to_string(n);
      ok = pipeline.add(std::move(plan));
    }
    ok = ok && pipeline.finish();
  }
  set_output_tmpfile_enabled(true);
  EXPECT_TRUE(ok);
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
