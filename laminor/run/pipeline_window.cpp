#include "laminor/run/pipeline_window.h"

#include <algorithm>

namespace {

// Combinations planned ahead of the one being committed, per worker.
constexpr uint64_t kWindowPerJob = 4;
// Descriptors kept free for everything but the pictures waiting to be put in place, and per
// worker for the files it has open while it renders.
constexpr uint64_t kSpareDescriptors = 64;
constexpr uint64_t kDescriptorsPerJob = 4;
// Files that a thread reading or writing beside the pipeline holds open at once: a picture read
// back and a sheet being written, or a layer's description file and its picture.
constexpr uint64_t kDescriptorsPerReader = 2;
// Cleanup slots kept free for the files written while combinations wait: a nameless file being
// put in place, the gallery page.
constexpr uint64_t kSpareCleanupSlots = 4;

// How many combinations of `per_combination` each fit in `available` with `spare` kept back.
uint64_t room(uint64_t available, uint64_t spare, uint64_t per_combination) {
  return available > spare ? (available - spare) / per_combination : 1;
}

}  // namespace

DescriptorShares descriptor_shares(const WindowLimits& limits, size_t most_kept_files) {
  DescriptorShares shares;
  shares.window = pipeline_window(limits);
  const uint64_t jobs = std::max(1u, limits.jobs);
  const uint64_t per_combination = limits.gallery ? 2 : 1;
  const uint64_t taken =
      kSpareDescriptors + kDescriptorsPerJob * jobs + 2 * per_combination * shares.window;
  const uint64_t rest = limits.descriptors > taken ? limits.descriptors - taken : 0;
  shares.kept_files = static_cast<size_t>(std::min<uint64_t>(most_kept_files, rest / 2));
  shares.readers = static_cast<unsigned>(
      std::clamp<uint64_t>((rest - shares.kept_files) / kDescriptorsPerReader, 1, jobs));
  return shares;
}

unsigned reader_threads(uint64_t descriptors, unsigned jobs) {
  return static_cast<unsigned>(std::clamp<uint64_t>(
      room(descriptors, kSpareDescriptors, kDescriptorsPerJob), 1, std::max(1u, jobs)));
}

size_t pipeline_window(const WindowLimits& limits) {
  const uint64_t jobs = std::max(1u, limits.jobs);
  const uint64_t per_combination = limits.gallery ? 2 : 1;
  // Descriptors are counted twice over: a picture and its folder may both be open for a moment.
  const uint64_t descriptor_room =
      room(limits.descriptors, kSpareDescriptors + kDescriptorsPerJob * jobs, 2 * per_combination);
  const uint64_t slot_room = room(limits.cleanup_slots, kSpareCleanupSlots, per_combination);
  return static_cast<size_t>(
      std::clamp<uint64_t>(kWindowPerJob * jobs, 1, std::min(descriptor_room, slot_room)));
}
