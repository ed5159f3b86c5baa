#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "general/thread_starter.h"
#include "laminor/render/compose.h"

/// How the pipeline renders one planned combination (render_combination with the run's layers).
/// Called on worker threads, several at once. Whatever it throws is raised where the
/// combination is committed, in walk order.
using RenderStep = std::function<RenderedCombination(const CombinationPlan&)>;

/// What the pipeline does with finished combinations, on the calling thread, in walk order.
struct PipelineHooks {
  /// Called with a combination's walk position once it is rendered and about to be committed,
  /// before its report is printed. False: something before it in the walk failed there (the
  /// run stops before it, unless it keeps going).
  std::function<bool(uint64_t walk_position)> reached;
  /// Prints a combination's report (print_report when empty).
  std::function<void(const Report&)> print;
  /// Called once a combination is put in place or has failed, after its report is printed.
  /// False: what followed it failed (an output of the run could not be written), which counts
  /// as a failure of the combination.
  std::function<bool(const CombinationPlan&, const RenderedCombination&)> finished;
  /// A failing combination is reported and the run goes on.
  bool keep_going = false;
};

/// Renders planned combinations on worker threads and puts their pictures in place, and prints
/// what they report, strictly in the order they were planned, on the calling thread: seen from
/// outside, a run is the same with any number of workers. At the first failure the rest is
/// dropped, leaving no temporary file. With one job everything happens on the calling thread;
/// a combination whose plan reads this run's own output waits for every earlier one to be put
/// in place and is rendered on the calling thread. A combination that fails for want of space
/// (ENOSPC, EDQUOT) is rendered again once the renders in flight are done and every later
/// combination is dropped (their temporary files with them), so that it meets the space that a
/// run in walk order leaves it; when the run keeps going, the dropped ones are rendered again
/// after it. One that a worker rendered and that ran out of memory (std::bad_alloc) is rendered
/// again the same way, alone, and ends the run only if it runs out of memory so too.
class RenderPipeline {
 public:
  /// `jobs` workers (1: none, the calling thread renders), started by `start` (the process's
  /// starter when empty) as far as the system allows, at most `window` combinations planned but not
  /// yet committed, each rendered by `render`. When no worker starts, the calling thread renders.
  RenderPipeline(unsigned jobs, size_t window, RenderStep render, PipelineHooks hooks = {},
                 const ThreadStarter& start = {});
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

  /// Frees the space that renders ahead of the one being committed hold: they are dropped
  /// (their temporary files removed) and rendered again after it, as render_alone does. For the
  /// hooks, when an output of the run meets a full disk. True when anything was dropped.
  bool make_room();

  /// How many worker threads run (fewer than asked for when the system refused more; 0 with
  /// one job).
  unsigned workers() const { return static_cast<unsigned>(workers_.size()); }

 private:
  struct Slot {
    CombinationPlan plan;
    RenderedCombination rendered;
    std::exception_ptr error;  // what rendering threw
    bool done = false;
    bool started = false;    // a worker has taken it
    bool by_worker = false;  // rendered on a worker thread, maybe before earlier commits
    bool alone = false;      // rendered again with nothing else pending
  };

  void start_workers(unsigned jobs, const ThreadStarter& start);
  void work();
  void render(Slot& slot) const;
  void enqueue(std::shared_ptr<Slot> slot);
  std::shared_ptr<Slot> take_front();
  void settle(Slot& slot);
  void commit(Slot& slot);
  void render_alone(Slot& slot);
  std::vector<CombinationPlan> drop_pending();
  bool commit_front();
  bool earlier_failed();
  bool render_here(std::shared_ptr<Slot> slot);
  void stop();

  const size_t window_;
  const RenderStep render_;
  const PipelineHooks hooks_;
  uint64_t failures_ = 0;

  std::deque<std::shared_ptr<Slot>> pending_;  // planned, not committed, in walk order
  std::mutex mutex_;  // guards queue_, stopping_ and every Slot::done and Slot::started
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<std::shared_ptr<Slot>> queue_;  // waiting for a worker
  std::vector<CombinationPlan> redo_;        // dropped for want of space, to render again
  bool stopping_ = false;
  StartedThreads workers_;
};
