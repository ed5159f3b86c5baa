#include "laminor/render_pipeline.h"

#include <utility>

RenderPipeline::RenderPipeline(unsigned jobs, size_t window, RenderStep render, PipelineHooks hooks)
    : jobs_(jobs),
      window_(window < 1 ? 1 : window),
      render_(std::move(render)),
      hooks_(std::move(hooks)) {
  if (jobs_ <= 1)
    return;
  workers_.reserve(jobs_);
  for (unsigned i = 0; i < jobs_; ++i)
    workers_.emplace_back([this] { work(); });
}

RenderPipeline::~RenderPipeline() {
  stop();
}

void RenderPipeline::render(Slot& slot) const {
  try {
    slot.rendered = render_(slot.plan);
  } catch (...) {
    slot.error = std::current_exception();
  }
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
    }
    render(*slot);
    std::lock_guard<std::mutex> lock(mutex_);
    slot->done = true;
    work_done_.notify_all();
  }
}

bool RenderPipeline::commit_front() {
  std::shared_ptr<Slot> slot = std::move(pending_.front());
  pending_.pop_front();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    work_done_.wait(lock, [&slot] { return slot->done; });
  }
  // A worker may have rendered the combination before the earlier ones were put in place; a
  // failure is rendered again now that they are, so that it is the one a run in walk order
  // meets.
  if (slot->error == nullptr && slot->rendered.report.failed && slot->by_worker)
    render(*slot);
  if (slot->error != nullptr) {
    stop();
    std::rethrow_exception(slot->error);
  }
  RenderedCombination& rendered = slot->rendered;
  if (!rendered.report.failed)
    commit_combination(slot->plan, &rendered);
  if (hooks_.print)
    hooks_.print(rendered.report);
  else
    print_report(rendered.report);
  if (hooks_.finished)
    hooks_.finished(slot->plan, rendered);
  if (!rendered.report.failed)
    return true;
  ++failures_;
  if (hooks_.keep_going)
    return true;
  stop();
  return false;
}

// Renders the combination on the calling thread once every earlier one is put in place, and
// commits it.
bool RenderPipeline::render_here(std::shared_ptr<Slot> slot) {
  while (!pending_.empty()) {
    if (!commit_front())
      return false;
  }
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
  if (jobs_ <= 1 || slot->plan.reads_own_output)
    return render_here(std::move(slot));
  slot->by_worker = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(slot);
  }
  work_ready_.notify_one();
  pending_.push_back(std::move(slot));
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
  for (std::thread& worker : workers_)
    worker.join();
  workers_.clear();
  // Dropping the combinations not put in place removes their temporary files.
  pending_.clear();
}
