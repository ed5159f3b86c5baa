#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "laminor/compose.h"

/// How the pipeline renders one planned combination (render_combination with the run's layers).
/// Called on worker threads, several at once. Whatever it throws is raised where the
/// combination is committed, in walk order.
using RenderStep = std::function<RenderedCombination(const CombinationPlan&)>;

/// What the pipeline does with finished combinations, on the calling thread, in walk order.
struct PipelineHooks {
  /// Prints a combination's report (print_report when empty).
  std::function<void(const Report&)> print;
  /// Called once a combination is put in place or has failed, after its report is printed.
  std::function<void(const CombinationPlan&, const RenderedCombination&)> finished;
  /// A failing combination is reported and the run goes on.
  bool keep_going = false;
};

/// Renders planned combinations on worker threads and puts their pictures in place, and prints
/// what they report, strictly in the order they were planned, on the calling thread: seen from
/// outside, a run is the same with any number of workers. At the first failure the rest is
/// dropped, leaving no temporary file. With one job everything happens on the calling thread;
/// a combination whose plan reads this run's own output waits for every earlier one to be put
/// in place and is rendered on the calling thread.
class RenderPipeline {
 public:
  /// `jobs` workers (1: none, the calling thread renders), at most `window` combinations
  /// planned but not yet committed, each rendered by `render`.
  RenderPipeline(unsigned jobs, size_t window, RenderStep render, PipelineHooks hooks = {});
  RenderPipeline(const RenderPipeline&) = delete;
  RenderPipeline& operator=(const RenderPipeline&) = delete;
  ~RenderPipeline();

  /// Takes the next combination in walk order. False once a combination has failed: its lines
  /// are printed and the run must stop. What rendering throws (std::bad_alloc when memory runs
  /// out) is raised here or from finish, in walk order, after every earlier combination is
  /// put in place.
  bool add(CombinationPlan plan);

  /// Commits every combination still pending; false when one of them failed.
  bool finish();

  /// How many combinations failed (more than one only when the run keeps going).
  uint64_t failures() const { return failures_; }

 private:
  struct Slot {
    CombinationPlan plan;
    RenderedCombination rendered;
    std::exception_ptr error;  // what rendering threw
    bool done = false;
    bool by_worker = false;  // rendered on a worker thread, maybe before earlier commits
  };

  void work();
  void render(Slot& slot) const;
  bool commit_front();
  bool render_here(std::shared_ptr<Slot> slot);
  void stop();

  const unsigned jobs_;
  const size_t window_;
  const RenderStep render_;
  const PipelineHooks hooks_;
  uint64_t failures_ = 0;

  std::deque<std::shared_ptr<Slot>> pending_;  // planned, not committed, in walk order
  std::mutex mutex_;                           // guards queue_, stopping_ and every Slot::done
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<std::shared_ptr<Slot>> queue_;  // waiting for a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
