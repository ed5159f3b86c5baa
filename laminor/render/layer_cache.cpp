/*
 * Hands out shared, read-only layers from a map whose mutex is released while a layer loads, so
 * loads of different sources run side by side. The first caller to miss puts an entry with an
 * attempt in the map and loads; later callers sleep on that attempt. Once loaded, a layer that
 * fits the budget joins the recency list, which eviction shortens from its back.
 */
#include "laminor/render/layer_cache.h"

namespace {

// The bytes a loaded layer holds in memory.
uint64_t layer_bytes(const LoadedLayer& layer) {
  return layer.image != nullptr ? layer.image->size : 0;
}

}  // namespace

LayerCache::LayerCache(const LayerOptions& options, uint64_t budget_bytes, LayerProbes* probes)
    : options_(options), probes_(probes), budget_(budget_bytes) {}

LayerCache::LayerCache(std::function<LoadedLayer(const std::string& source)> load,
                       uint64_t budget_bytes)
    : probes_(nullptr), loader_(std::move(load)), budget_(budget_bytes) {}

LoadedLayer LayerCache::load(const std::string& source) const {
  if (loader_)
    return loader_(source);
  if (probes_ != nullptr) {
    std::optional<LoadedLayer> probed = probes_->load(source);
    if (probed)
      return std::move(*probed);
  }
  return load_layer_result(source, options_);
}

uint64_t LayerCache::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::shared_ptr<const LoadedLayer> LayerCache::get(const std::string& source) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto found = entries_.find(source);
    if (found == entries_.end())
      break;
    Entry& entry = found->second;
    if (entry.layer != nullptr) {
      recent_.splice(recent_.begin(), recent_, entry.recent);
      return entry.layer;
    }
    // Another thread is loading it: this one shares what that load gives, kept or too large to
    // keep, or fails as it failed.
    const std::shared_ptr<Attempt> attempt = entry.attempt;
    loaded_.wait(lock, [&attempt] { return attempt->over; });
    if (attempt->error != nullptr)
      std::rethrow_exception(attempt->error);
    return attempt->layer;
  }
  // Everything that recording the load allocates is allocated before it: recording it then
  // cannot fail and leave the others waiting.
  const auto attempt = std::make_shared<Attempt>();
  std::list<std::string> place = {source};
  Entry& made = entries_.emplace(source, Entry{}).first->second;
  made.attempt = attempt;
  lock.unlock();

  std::shared_ptr<const LoadedLayer> layer;
  try {
    layer = std::make_shared<const LoadedLayer>(load(source));
  } catch (...) {
    lock.lock();
    attempt->error = std::current_exception();
    attempt->over = true;
    // With the entry gone, a later request starts a fresh load instead of meeting this exception
    // again.
    entries_.erase(source);
    loaded_.notify_all();
    throw;
  }
  const uint64_t bytes = layer_bytes(*layer);

  lock.lock();
  attempt->layer = layer;
  attempt->over = true;
  // The entry is still there: eviction picks only from recent_, which a loading source has not
  // joined.
  const auto entry = entries_.find(source);
  if (bytes > budget_) {
    entries_.erase(entry);
  } else {
    entry->second.layer = layer;
    entry->second.bytes = bytes;
    entry->second.attempt = nullptr;
    recent_.splice(recent_.begin(), place);
    entry->second.recent = recent_.begin();
    bytes_ += bytes;
    evict_beyond_budget(source);
  }
  loaded_.notify_all();
  return layer;
}

void LayerCache::evict_beyond_budget(const std::string& keep) {
  // With budget 100, layers of 60 (oldest) and 30 kept and 50 just added, 140 falls to 80 and the
  // loop stops.
  while (bytes_ > budget_ && !recent_.empty() && recent_.back() != keep) {
    auto found = entries_.find(recent_.back());
    bytes_ -= found->second.bytes;
    // Callers still holding the layer keep its picture alive, so bytes_ can be less than the
    // memory in use.
    entries_.erase(found);
    recent_.pop_back();
  }
}
