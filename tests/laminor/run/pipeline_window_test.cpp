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
