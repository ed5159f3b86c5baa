/*
 * Tells every sink the fate of each combination of the plan, in walk order, whether it was
 * rendered or not. The cursor next_ marks the first position not yet handed over. committed()
 * first fills the gap before its own position, and finish(), called last, hands over the rest
 * before it finishes the sinks.
 */
#include "laminor/run_sinks.h"

#include <stdexcept>
#include <utility>

CommitStream::CommitStream(RunPlan* plan, std::vector<RunSink*> sinks,
                           std::function<void(const Report&)> print,
                           std::function<CombinationPlan(uint64_t position)> prepare)
    : plan_(plan),
      sinks_(std::move(sinks)),
      print_(std::move(print)),
      prepare_(std::move(prepare)),
      next_(plan->begin()) {}

void CommitStream::hand(const Committed& committed) {
  for (RunSink* sink : sinks_) {
    Report report;
    sink->take(committed, &report);
    print_(report);
  }
}

void CommitStream::hand_unrendered(uint64_t position, Fate fate) {
  const WalkedCombination combination = plan_->combination(position);
  const CombinationPlan plan = prepare_(position);
  hand({position, &plan_->entry(position), &combination, &plan, fate, nullptr});
}

void CommitStream::pass_up_to(uint64_t position) {
  for (; next_ < position && next_ < plan_->end(); ++next_) {
    // An entry marked handed has to arrive through committed(), so it may not be reported as left.
    if (plan_->entry(next_).has(PlanEntry::handed))
      throw std::logic_error("a combination given to the pipeline was passed over");
    hand_unrendered(next_, Fate::left);
  }
}

void CommitStream::committed(const CombinationPlan& plan, const RenderedCombination& rendered) {
  pass_up_to(plan.walk_position);
  // A position already passed still differs here, such as 3 when next_ is 5.
  if (plan.walk_position != next_)
    throw std::logic_error("combinations committed out of walk order");
  const WalkedCombination combination = plan_->combination(next_);
  const Fate fate = rendered.report.failed ? Fate::failed : Fate::written;
  hand({next_, &plan_->entry(next_), &combination, &plan, fate, &rendered});
  ++next_;
}

bool CommitStream::finish(bool stopped) {
  // A handed entry still waiting here was never committed, so it counts as not_reached even
  // without a stop.
  for (; next_ < plan_->end(); ++next_)
    hand_unrendered(next_, stopped || plan_->entry(next_).has(PlanEntry::handed) ? Fate::not_reached
                                                                                 : Fate::left);
  bool ok = true;
  for (RunSink* sink : sinks_) {
    Report report;
    // The call stands before ok so that one sink's failure does not keep later sinks from
    // finishing.
    ok = sink->finish(!stopped, &report) && ok;
    print_(report);
  }
  return ok;
}
