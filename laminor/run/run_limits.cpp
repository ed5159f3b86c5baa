#include "laminor/run/run_limits.h"

#include <sys/resource.h>

#include <algorithm>

#include "common/signal_cleanup.h"
#include "laminor/run/machine_limits.h"
#include "laminor/run/pipeline_window.h"

namespace {

constexpr uint64_t kMib = uint64_t{1} << 20;
// The layer cache's default budget: the smaller of this and a quarter of the memory the
// process may use.
constexpr uint64_t kDefaultCacheBytes = uint64_t{1} << 30;
// The stack of a thread when the limit on stacks does not say: glibc's.
constexpr uint64_t kDefaultStackBytes = uint64_t{8} << 20;
// The most bytes of frames kept for the sheets, whatever the canvas budget.
constexpr uint64_t kDefaultHeldFrameBytes = uint64_t{512} << 20;

}  // namespace

uint64_t cache_budget(const RunOptions& options) {
  if (options.cache_mib > 0)
    return options.cache_mib * kMib;
  return std::min(kDefaultCacheBytes, usable_memory() / 4);
}

uint64_t canvas_budget(const RunOptions& options) {
  if (options.canvas_mib > 0)
    return options.canvas_mib * kMib;
  return std::max<uint64_t>(usable_memory() / 4, 1);
}

uint64_t held_frame_budget(const RunOptions& options) {
  return std::min(kDefaultHeldFrameBytes, canvas_budget(options) / 4);
}

namespace {

WindowLimits run_window_limits(unsigned jobs, bool gallery) {
  WindowLimits limits;
  limits.jobs = jobs;
  limits.gallery = gallery;
  limits.descriptors = raise_descriptor_limit();
  limits.cleanup_slots = static_cast<uint64_t>(free_temporary_file_slots());
  return limits;
}

}  // namespace

unsigned jobs_within_address_space(unsigned jobs, std::optional<uint64_t> room, uint64_t stack) {
  if (!room || stack == 0)
    return std::max(1u, jobs);
  return static_cast<unsigned>(std::clamp<uint64_t>(*room / 4 / stack, 1, std::max(1u, jobs)));
}

unsigned run_jobs(unsigned jobs) {
  rlimit stack;
  const uint64_t stack_bytes =
      getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY
          ? kDefaultStackBytes
          : static_cast<uint64_t>(stack.rlim_cur);
  return jobs_within_address_space(jobs, address_space_room(), stack_bytes);
}

uint64_t render_budget(const RunOptions& options) {
  const uint64_t canvas = canvas_budget(options);
  if (options.atlas_size == 0)
    return canvas;
  return std::max<uint64_t>(canvas - 2 * held_frame_budget(options), 1);
}

size_t run_window(unsigned jobs, bool gallery) {
  return pipeline_window(run_window_limits(jobs, gallery));
}

unsigned run_reader_threads(unsigned jobs) {
  return reader_threads(raise_descriptor_limit(), jobs);
}

DescriptorShares run_descriptor_shares(unsigned jobs, bool gallery, size_t most_kept_files) {
  return descriptor_shares(run_window_limits(jobs, gallery), most_kept_files);
}
