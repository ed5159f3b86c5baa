#include "laminor/render/render_pipeline.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace {

// True when rendering threw std::bad_alloc.
bool out_of_memory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// True when a combination failed for want of space on the file system of its picture.
bool out_of_space(const RenderedCombination& rendered) {
  return rendered.report.failed &&
         (rendered.output_error == ENOSPC || rendered.output_error == EDQUOT);
}

}  // namespace

RenderPipeline::RenderPipeline(unsigned jobs, size_t window, RenderStep render, PipelineHooks hooks,
                               const ThreadStarter& start)
    : window_(window < 1 ? 1 : window), render_(std::move(render)), hooks_(std::move(hooks)) {
  if (jobs > 1)
    start_workers(jobs, start);
}

RenderPipeline::~RenderPipeline() {
  stop();
}

void RenderPipeline::start_workers(unsigned jobs, const ThreadStarter& start) {
  // A system that refuses another thread (a limit on processes, say) leaves the run with the
  // workers that started; with none, the calling thread renders.
  workers_.start(
      jobs, [this] { work(); }, start);
}

void RenderPipeline::render(Slot& slot) const {
  slot.error = nullptr;
  // A render again first gives back the space the failed attempt's files hold.
  slot.rendered = RenderedCombination{};
  try {
    slot.rendered = render_(slot.plan);
  } catch (...) {
    slot.rendered = RenderedCombination{};
    slot.error = std::current_exception();
  }
  // What the step caught while rendering is raised with the lines collected before it.
  if (slot.rendered.thrown != nullptr)
    slot.error = std::exchange(slot.rendered.thrown, nullptr);
}

void RenderPipeline::work() {
  for (;;) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_)
        return;
      slot = std::move(queue_.front());
      queue_.pop_front();
      slot->started = true;
    }
    render(*slot);
    std::lock_guard<std::mutex> lock(mutex_);
    slot->done = true;
    work_done_.notify_all();
  }
}

void RenderPipeline::enqueue(std::shared_ptr<Slot> slot) {
  slot->by_worker = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(slot);
  }
  work_ready_.notify_one();
  pending_.push_back(std::move(slot));
}

std::shared_ptr<RenderPipeline::Slot> RenderPipeline::take_front() {
  std::shared_ptr<Slot> slot = std::move(pending_.front());
  pending_.pop_front();
  std::unique_lock<std::mutex> lock(mutex_);
  work_done_.wait(lock, [&slot] { return slot->done; });
  return slot;
}

// Drops every pending combination once the renders in flight are done, removing their
// temporary files; returns their plans in walk order.
std::vector<CombinationPlan> RenderPipeline::drop_pending() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.clear();
    work_done_.wait(lock, [this] {
      for (const std::shared_ptr<Slot>& slot : pending_) {
        if (slot->started && !slot->done)
          return false;
      }
      return true;
    });
  }
  std::vector<CombinationPlan> plans;
  for (std::shared_ptr<Slot>& slot : pending_) {
    plans.push_back(std::move(slot->plan));
    // A worker may still hold the slot for a moment: its files go now.
    slot->rendered = RenderedCombination{};
  }
  pending_.clear();
  return plans;
}

// Renders the combination again with nothing else pending, as a run in walk order renders it;
// the dropped combinations are rendered again if the run goes on.
void RenderPipeline::render_alone(Slot& slot) {
  make_room();
  render(slot);
  slot.alone = true;
}

// A worker may have rendered the combination before the earlier ones were put in place; a
// failure is rendered again now that they are, so that it is the one a run in walk order meets,
// with the later combinations dropped first when it wanted space they may hold.
void RenderPipeline::settle(Slot& slot) {
  // Memory that the renders beside it held may be what it lacked: it is rendered again with
  // nothing else in flight, as a run in walk order renders it, and fails only if it fails so.
  if (slot.error != nullptr && slot.by_worker && !slot.alone && out_of_memory(slot.error))
    render_alone(slot);
  if (slot.error != nullptr || !slot.rendered.report.failed || !slot.by_worker || slot.alone)
    return;
  if (!out_of_space(slot.rendered))
    render(slot);
  if (slot.error == nullptr && out_of_space(slot.rendered))
    render_alone(slot);
}

void RenderPipeline::commit(Slot& slot) {
  if (slot.error != nullptr || slot.rendered.report.failed)
    return;
  if (commit_combination(slot.plan, &slot.rendered))
    return;
  if (!slot.by_worker || slot.alone || !out_of_space(slot.rendered))
    return;
  // Putting it in place wanted space that later combinations may hold.
  render_alone(slot);
  if (slot.error == nullptr && !slot.rendered.report.failed)
    commit_combination(slot.plan, &slot.rendered);
}

bool RenderPipeline::make_room() {
  std::vector<CombinationPlan> dropped = drop_pending();
  const bool any = !dropped.empty();
  redo_.insert(redo_.end(), std::make_move_iterator(dropped.begin()),
               std::make_move_iterator(dropped.end()));
  return any;
}

// Something before the combination in the walk failed where it stood: counted, and the run
// stops there unless it keeps going.
bool RenderPipeline::earlier_failed() {
  ++failures_;
  if (hooks_.keep_going)
    return true;
  stop();
  return false;
}

bool RenderPipeline::commit_front() {
  std::shared_ptr<Slot> slot = take_front();
  if (hooks_.reached && !hooks_.reached(slot->plan.walk_position) && !earlier_failed())
    return false;
  settle(*slot);
  commit(*slot);
  RenderedCombination& rendered = slot->rendered;
  // The lines a combination collected before it threw are printed before the exception is
  // raised, as a run that prints as it goes has printed them.
  if (hooks_.print)
    hooks_.print(rendered.report);
  else
    print_report(rendered.report);
  if (slot->error != nullptr) {
    stop();
    std::rethrow_exception(slot->error);
  }
  const bool followed = !hooks_.finished || hooks_.finished(slot->plan, rendered);
  if (rendered.report.failed || !followed) {
    ++failures_;
    if (!hooks_.keep_going) {
      stop();
      return false;
    }
  }
  for (CombinationPlan& plan : std::exchange(redo_, {})) {
    auto again = std::make_shared<Slot>();
    again->plan = std::move(plan);
    enqueue(std::move(again));
  }
  return true;
}

// Renders the combination on the calling thread once every earlier one is put in place, and
// commits it.
bool RenderPipeline::render_here(std::shared_ptr<Slot> slot) {
  while (!pending_.empty()) {
    if (!commit_front())
      return false;
  }
  // What comes before it in the walk is settled before it reads anything.
  if (hooks_.reached && !hooks_.reached(slot->plan.walk_position) && !earlier_failed())
    return false;
  render(*slot);
  slot->done = true;
  pending_.push_back(std::move(slot));
  return commit_front();
}

bool RenderPipeline::add(CombinationPlan plan) {
  auto slot = std::make_shared<Slot>();
  slot->plan = std::move(plan);
  // Pictures in the output folder may be this run's own composites: they are read only once
  // every earlier combination is in place.
  if (workers_.size() == 0 || slot->plan.reads_own_output)
    return render_here(std::move(slot));
  enqueue(std::move(slot));
  while (pending_.size() >= window_) {
    if (!commit_front())
      return false;
  }
  return true;
}

bool RenderPipeline::finish() {
  while (!pending_.empty()) {
    if (!commit_front())
      return false;
  }
  stop();
  return true;
}

void RenderPipeline::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  workers_.join();
  // Dropping the combinations not put in place removes their temporary files.
  pending_.clear();
  redo_.clear();
}
