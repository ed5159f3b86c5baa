#include "laminor/render/layer_cache.h"

namespace {

// The bytes a loaded layer holds in memory.
uint64_t layer_bytes(const LoadedLayer& layer) {
  return layer.image != nullptr ? layer.image->size : 0;
}

}  // namespace

LayerCache::LayerCache(const LayerOptions& options, uint64_t budget_bytes, LayerProbes* probes)
    : options_(options), probes_(probes), budget_(budget_bytes) {}

LoadedLayer LayerCache::load(const std::string& source) const {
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
    // Another thread is loading it; it may also give it up (too large to keep, or out of
    // memory), and then this one loads it itself.
    loaded_.wait(lock);
  }
  entries_.emplace(source, Entry{});
  lock.unlock();

  std::shared_ptr<const LoadedLayer> layer;
  try {
    layer = std::make_shared<const LoadedLayer>(load(source));
  } catch (...) {
    lock.lock();
    entries_.erase(source);
    loaded_.notify_all();
    throw;
  }
  const uint64_t bytes = layer_bytes(*layer);

  lock.lock();
  if (bytes > budget_) {
    entries_.erase(source);
  } else {
    Entry& entry = entries_.at(source);
    entry.layer = layer;
    entry.bytes = bytes;
    recent_.push_front(source);
    entry.recent = recent_.begin();
    bytes_ += bytes;
    evict_beyond_budget(source);
  }
  loaded_.notify_all();
  return layer;
}

void LayerCache::evict_beyond_budget(const std::string& keep) {
  while (bytes_ > budget_ && !recent_.empty() && recent_.back() != keep) {
    auto found = entries_.find(recent_.back());
    bytes_ -= found->second.bytes;
    entries_.erase(found);
    recent_.pop_back();
  }
}
