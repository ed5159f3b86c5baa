/*
 * Merges two kinds of combinations into one walk-order stream for the sinks: those the pipeline
 * commits and those left unrendered between them. next_ is the single cursor: committed first
 * passes over the gap before its position, then hands over its own, and finish covers the rest and
 * closes the sinks. A sink's failure sets stopped_ unless the run keeps going, and pass_up_to then
 * goes no further.
 */
#include "laminor/plan/run_sinks.h"

#include <stdexcept>
#include <utility>

CommitStream::CommitStream(RunPlan* plan, std::vector<RunSink*> sinks,
                           std::function<void(const Report&)> print,
                           std::function<CombinationPlan(uint64_t position)> prepare,
                           bool keep_going)
    : plan_(plan),
      sinks_(std::move(sinks)),
      print_(std::move(print)),
      prepare_(std::move(prepare)),
      keep_going_(keep_going),
      next_(plan->begin()) {}

bool CommitStream::hand(const Committed& committed) {
  bool ok = true;
  for (RunSink* sink : sinks_) {
    Report report;
    sink->take(committed, &report);
    print_(report);
    // The remaining sinks still take this combination after one fails; below, it counts as one
    // failure however many sinks failed.
    ok = ok && !report.failed;
  }
  if (!ok) {
    ++failures_;
    stopped_ = !keep_going_;
  }
  return ok;
}

bool CommitStream::hand_unrendered(uint64_t position, Fate fate) {
  if (sinks_.empty())
    return true;
  const WalkedCombination combination = plan_->combination(position);
  const CombinationPlan plan = prepare_(position);
  return hand({position, &plan_->entry(position), &combination, &plan, fate, nullptr});
}

bool CommitStream::pass_up_to(uint64_t position) {
  bool ok = true;
  // Once a sink has failed without --keep-going the run has stopped there.
  for (; next_ < position && next_ < plan_->end() && !stopped_; ++next_) {
    if (plan_->entry(next_).has(PlanEntry::handed))
      throw std::logic_error("a combination given to the pipeline was passed over");
    if (!hand_unrendered(next_, Fate::left))
      ok = false;
  }
  return ok;
}

bool CommitStream::committed(const CombinationPlan& plan, const RenderedCombination& rendered) {
  pass_up_to(plan.walk_position);
  // After a stop pass_up_to leaves next_ short of the position, and a position already handed over
  // lies behind it; both end here.
  if (plan.walk_position != next_)
    throw std::logic_error("combinations committed out of walk order");
  const WalkedCombination combination = plan_->combination(next_);
  const Fate fate = rendered.report.failed ? Fate::failed : Fate::written;
  const bool ok = hand({next_, &plan_->entry(next_), &combination, &plan, fate, &rendered});
  ++next_;
  return ok;
}

bool CommitStream::finish(bool stopped) {
  // A run that stopped hands over nothing past where it stopped: how far it had planned and
  // rendered ahead depends on its workers.
  const bool complete = !stopped && !stopped_;
  for (; complete && next_ < plan_->end(); ++next_)
    hand_unrendered(next_, Fate::left);
  bool ok = failures_ == 0;
  for (RunSink* sink : sinks_) {
    Report report;
    // The call stands before ok in the test, so that a sink is still finished after another has
    // failed.
    ok = sink->finish(complete, &report) && ok;
    print_(report);
  }
  return ok;
}
