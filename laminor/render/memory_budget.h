#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "laminor/render/layer_probe.h"
#include "laminor/render/render_pipeline.h"

/// The memory that combinations in flight may hold at once (their canvases, the layer pictures
/// they hold, thumbnails and the writers' buffers), granted to them in walk order. A
/// combination waits until its bytes fit beside those granted; among the waiting, the earliest
/// in walk order is served first, and none overtakes it. One that needs more than the whole
/// budget waits until every other has given its bytes back, then has the budget to itself.
/// Safe to use from several threads at once.
class MemoryBudget {
 public:
  /// Bytes granted to one combination, given back when it is destroyed.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    /// Gives back the bytes held, then holds those of `other`.
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  explicit MemoryBudget(uint64_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Blocks until `bytes` are granted to the combination at walk position `position`, and
  /// returns them as a Grant. Nothing is waited for when `bytes` is 0.
  Grant acquire(uint64_t position, uint64_t bytes);

  /// The budget in bytes.
  uint64_t capacity() const { return capacity_; }
  /// The most bytes granted at once so far (above the capacity only for a combination that had
  /// the budget to itself).
  uint64_t high_water() const;
  /// How many combinations wait for their bytes now.
  size_t waiting() const;

 private:
  void release(uint64_t bytes);

  const uint64_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::multiset<uint64_t> waiting_;  // walk positions of the combinations waiting
  uint64_t granted_ = 0;
  size_t holders_ = 0;
  uint64_t high_water_ = 0;
};

/// The render step `step` with the bytes of each plan (CombinationPlan::render_bytes) granted
/// from `budget` around it, in the plan's walk position: they are given back once the step
/// returns (the picture prepared) or throws.
RenderStep budgeted_render_step(MemoryBudget* budget, RenderStep step);

/// The bytes that rendering `plan` holds at its peak, from the probes of its part and layers:
/// every distinct picture it loads, the composite's canvas (as compositing grows it), the
/// writer's buffer unless it writes the canvas as it stands (a plain BMP file), and the
/// thumbnail when the plan asks for one. Pictures whose probe failed count as nothing, and so
/// does a canvas past the compositing limits, which is refused before it is allocated.
uint64_t render_bytes(const CombinationPlan& plan, LayerProbes* probes);
