#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/report.h"
#include "laminor/plan/run_plan.h"
#include "laminor/render/compose.h"

/// What became of one combination of the plan.
enum class Fate {
  /// Its picture (or only its thumbnail) was put in place.
  written,
  /// It failed: its name leads outside the output folder, or rendering or writing it failed.
  failed,
  /// The run leaves its picture as it is: not selected, or up to date.
  left,
};

/// One combination as the commit stream hands it to every output: where it stands in the walk,
/// the combination and its plan as the run planned it (with the run's options), and what became
/// of it. `rendered` is the rendered combination for `written` and `failed`, else null.
struct Committed {
  uint64_t position = 0;
  const PlanEntry* entry = nullptr;
  const WalkedCombination* combination = nullptr;
  const CombinationPlan* plan = nullptr;
  Fate fate = Fate::left;
  const RenderedCombination* rendered = nullptr;
};

/// Where an output that met a full disk asks for room: the renders ahead of the combination
/// being committed give back the space their files hold, as a run in walk order would not have
/// them yet. True when anything was freed (the write is worth trying again).
using MakeRoom = std::function<bool()>;

/// One output of a run (the status, the hints, the gallery, the manifest, the sheets, the build
/// log): it hears of every combination of the plan once, in walk order, on the thread that
/// commits, and what it prints joins the run's lines there. A failure it reports (an output it
/// could not write) is a failure of the run at that combination.
class RunSink {
 public:
  virtual ~RunSink() = default;
  /// The next combination of the walk.
  virtual void take(const Committed& committed, Report* report) = 0;
  /// Every combination has been taken (`complete`), or the run stopped: the output is finished
  /// (the page, the manifest or the log written). False when that failed, with the line in
  /// `report`.
  virtual bool finish(bool complete, Report* report) {
    (void)complete;
    (void)report;
    return true;
  }
};

/// Hands every combination of the plan to the run's sinks in walk order: those given to the
/// render pipeline when it commits them, the others (left as they are) in their place between
/// them. Sinks are asked in the order given; after each, what it reported is printed.
class CommitStream {
 public:
  /// `print` prints a sink's lines; `prepare` turns a combination left as it is into the plan
  /// that the sinks see (the run's options added). Once a sink has failed, the run stops there
  /// (the later combinations are not reached) unless it `keep_going`.
  CommitStream(RunPlan* plan, std::vector<RunSink*> sinks, std::function<void(const Report&)> print,
               std::function<CombinationPlan(uint64_t position)> prepare, bool keep_going = false);

  /// The pipeline committed the combination at plan.walk_position (put in place or failed).
  /// False when a sink failed at it.
  bool committed(const CombinationPlan& plan, const RenderedCombination& rendered);

  /// Hands over every combination left as it is before `position`; false when a sink failed
  /// at one of them.
  bool pass_up_to(uint64_t position);

  /// Ends the stream: unless the run `stopped` (or a sink failed without keep going), hands over
  /// what is left, as left as it is; then finishes every sink, told whether the run went
  /// through. Nothing past where a run stopped is handed over. False when a sink failed, now or
  /// before.
  bool finish(bool stopped);

  /// How many times a sink failed.
  uint64_t failures() const { return failures_; }

  /// The position of the next combination to be handed over.
  uint64_t next() const { return next_; }

 private:
  bool hand(const Committed& committed);
  bool hand_unrendered(uint64_t position, Fate fate);

  RunPlan* plan_;
  std::vector<RunSink*> sinks_;
  std::function<void(const Report&)> print_;
  std::function<CombinationPlan(uint64_t)> prepare_;
  const bool keep_going_;
  uint64_t next_ = 0;
  uint64_t failures_ = 0;
  bool stopped_ = false;  // a sink failed and the run does not keep going
};
