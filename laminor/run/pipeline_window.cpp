#include "laminor/run/pipeline_window.h"

#include <algorithm>

namespace {

// Combinations planned ahead of the one being committed, per worker.
constexpr uint64_t kWindowPerJob = 4;
// Descriptors kept free for everything but the pictures waiting to be put in place, and per
// worker for the files it has open while it renders.
constexpr uint64_t kSpareDescriptors = 64;
constexpr uint64_t kDescriptorsPerJob = 4;
// Cleanup slots kept free for the files written while combinations wait: a nameless file being
// put in place, the gallery page.
constexpr uint64_t kSpareCleanupSlots = 4;

// How many combinations of `per_combination` each fit in `available` with `spare` kept back.
uint64_t room(uint64_t available, uint64_t spare, uint64_t per_combination) {
  return available > spare ? (available - spare) / per_combination : 1;
}

}  // namespace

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
