// What a run may hold, shared out: the workers that the address space leaves room for, and the
// renders' budget beside the sheets' shares.

#include "laminor/run/run_limits.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr uint64_t kMib = uint64_t{1} << 20;

// Under a limit on address space the threads' stacks take no more than a quarter of the room;
// without one every job starts.
TEST(RunLimitsTest, WorkersAreAsManyAsTheAddressSpaceHoldsTheirStacks) {
  struct Case {
    unsigned jobs;
    std::optional<uint64_t> room;
    uint64_t stack;
    unsigned started;
  };
  const Case kCases[] = {
      {15, std::nullopt, 8 * kMib, 15},  // no limit
      {15, 190 * kMib, 8 * kMib, 5},     // 47.5 MiB of stacks
      {15, 4096 * kMib, 8 * kMib, 15},   // room for all
      {4, 10 * kMib, 8 * kMib, 1},       // room for none: the calling thread alone
      {0, 190 * kMib, 8 * kMib, 1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(jobs_within_address_space(c.jobs, c.room, c.stack), c.started) << c.jobs;
}

// With --atlas the renders' budget leaves the held frames' share and as much again for
// packing, all three within the canvas budget.
TEST(RunLimitsTest, TheSheetsSharesComeOutOfTheCanvasBudget) {
  for (uint64_t canvas : {1u, 100u, 4096u}) {
    SCOPED_TRACE(canvas);
    RunOptions options;
    options.canvas_mib = canvas;
    EXPECT_EQ(render_budget(options), canvas * kMib);
    options.atlas_size = 4096;
    EXPECT_LE(render_budget(options) + 2 * held_frame_budget(options), canvas * kMib);
    EXPECT_GE(render_budget(options), canvas * kMib / 2);
  }
}

}  // namespace
