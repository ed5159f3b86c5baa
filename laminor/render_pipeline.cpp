#include "laminor/render_pipeline.h"

#include <cstdlib>
#include <new>

#include "common/paths.h"

namespace {

// The real path of an existing folder with a final "/", or empty.
std::string resolved_folder(const std::string& folder) {
  char* resolved = realpath(kernel_path(folder).c_str(), nullptr);
  if (resolved == nullptr)
    return "";
  std::string result = resolved;
  free(resolved);
  return result.ends_with('/') ? result : result + "/";
}

}  // namespace

RenderPipeline::RenderPipeline(unsigned jobs, size_t window, LayerCache& cache,
                               const LayerOptions& options, PipelineHooks hooks)
    : jobs_(jobs),
      window_(window < 1 ? 1 : window),
      cache_(cache),
      options_(options),
      hooks_(std::move(hooks)) {
  output_folder_ = resolved_folder(kOutputFolder);
  if (jobs_ <= 1)
    return;
  workers_.reserve(jobs_);
  for (unsigned i = 0; i < jobs_; ++i)
    workers_.emplace_back([this] { work(); });
}

RenderPipeline::~RenderPipeline() {
  stop();
}

bool RenderPipeline::reads_output_folder(const CombinationPlan& plan) {
  if (output_folder_.empty())
    return false;
  auto inside = [this](const std::string& source) {
    const std::string folder = path_directory(path_stem(source));
    auto known = folder_is_output_.find(folder);
    if (known != folder_is_output_.end())
      return known->second;
    const std::string resolved = resolved_folder(folder);
    bool result = !resolved.empty() && resolved.starts_with(output_folder_);
    folder_is_output_.emplace(folder, result);
    return result;
  };
  if (inside(plan.part_source))
    return true;
  for (const std::string& source : plan.layers) {
    if (inside(source))
      return true;
  }
  return false;
}

void RenderPipeline::render(Slot& slot) const {
  try {
    slot.rendered = render_combination(
        slot.plan, [this](const std::string& source) { return cache_.get(source); });
  } catch (const std::bad_alloc&) {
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
  if (slot->error != nullptr) {
    stop();
    std::rethrow_exception(slot->error);
  }
  RenderedCombination& rendered = slot->rendered;
  // A worker may have rendered the combination before the earlier ones were put in place; a
  // failure is rendered again now that they are, so that it is the one a run in walk order
  // meets.
  if (rendered.report.failed && slot->by_worker) {
    rendered = render_combination(slot->plan,
                                  [this](const std::string& source) { return cache_.get(source); });
  }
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

bool RenderPipeline::add(CombinationPlan plan) {
  auto slot = std::make_shared<Slot>();
  slot->plan = std::move(plan);
  // A combination made from pictures in the output folder reads them only once every earlier
  // combination is in place, and never keeps them: they may be this run's own composites.
  if (reads_output_folder(slot->plan)) {
    while (!pending_.empty()) {
      if (!commit_front())
        return false;
    }
    LayerOptions fresh = options_;
    fresh.listings = nullptr;
    slot->rendered = render_combination(slot->plan, [&fresh](const std::string& source) {
      return std::make_shared<const LoadedLayer>(load_layer_result(source, fresh));
    });
    slot->done = true;
    pending_.push_back(std::move(slot));
    return commit_front();
  }
  if (jobs_ <= 1) {
    render(*slot);
    slot->done = true;
    pending_.push_back(std::move(slot));
    return commit_front();
  }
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
