#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "laminor/render/layer_probe.h"
#include "laminor/render/load_layer.h"

/// The run's loaded layers, keyed by layer source name: each description file read once, each
/// picture decoded and made straight once, shared read-only by every combination that uses it.
/// A layer that one thread is loading is waited for by the others, which share its load, or its
/// failure when loading it threw (std::bad_alloc when memory ran out). Entries are evicted least
/// recently used when their pictures pass the byte budget; a picture larger than the budget is
/// used without being kept. A failed load is kept as that failure. Files are taken as
/// unchanged while the run lasts. Safe to use from several threads at once.
class LayerCache {
 public:
  /// With `probes`, a layer probed there is loaded through its probe (LayerProbes::load).
  LayerCache(const LayerOptions& options, uint64_t budget_bytes, LayerProbes* probes = nullptr);
  /// Loads each layer with `load` in place of the layer's files.
  LayerCache(std::function<LoadedLayer(const std::string& source)> load, uint64_t budget_bytes);
  LayerCache(const LayerCache&) = delete;
  LayerCache& operator=(const LayerCache&) = delete;

  /// The layer loaded for `source`: the kept one, or loaded now.
  std::shared_ptr<const LoadedLayer> get(const std::string& source);

  /// Bytes of the pictures kept now.
  uint64_t kept_bytes() const;

 private:
  // One thread's load of a layer, which the threads asking for it meanwhile wait for.
  struct Attempt {
    bool over = false;
    std::shared_ptr<const LoadedLayer> layer;  // what it loaded, kept or not
    std::exception_ptr error;                  // what loading threw
  };
  struct Entry {
    std::shared_ptr<const LoadedLayer> layer;  // null while it is being loaded
    uint64_t bytes = 0;
    std::list<std::string>::iterator recent;  // its place in recent_
    std::shared_ptr<Attempt> attempt;         // while it is being loaded
  };
  void evict_beyond_budget(const std::string& keep);
  LoadedLayer load(const std::string& source) const;

  const LayerOptions options_;
  LayerProbes* const probes_;
  const std::function<LoadedLayer(const std::string& source)> loader_;
  const uint64_t budget_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable loaded_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recent_;  // kept sources, most recently used first
  uint64_t bytes_ = 0;
};
