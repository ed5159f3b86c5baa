#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "laminor/outputs/gallery_plan.h"
#include "laminor/outputs/manifest.h"
#include "laminor/outputs/run_hints.h"
#include "laminor/plan/freshness.h"
#include "laminor/plan/run_sinks.h"
#include "laminor/run/status_line.h"

// The outputs of a run that follow the commit stream, each a RunSink. They hear of every
// combination in walk order, whatever became of it.

/// The gallery's page: every picture file at the place of its last combination, with the
/// failure of one that failed; the page is written once the run went through.
class GallerySink : public RunSink {
 public:
  GallerySink(unsigned shard, unsigned shards) : gallery_(shard, shards) {}
  void take(const Committed& committed, Report* report) override;
  bool finish(bool complete, Report* report) override;

 private:
  GalleryPlan gallery_;
};

/// The manifest: an entry for each picture put in place or failed, and the previous manifest's
/// entry for each picture of the run's share that it leaves as it is (`in_own_shard`). A run
/// that stops leaves the manifest as it was; a later --update renders again every picture it
/// has no entry for.
class ManifestSink : public RunSink {
 public:
  ManifestSink(ManifestBuilder* builder, std::function<bool(const Committed&)> in_own_shard)
      : builder_(builder), in_own_shard_(std::move(in_own_shard)) {}
  void take(const Committed& committed, Report* report) override;
  bool finish(bool complete, Report* report) override;

 private:
  ManifestBuilder* builder_;
  std::function<bool(const Committed&)> in_own_shard_;
};

/// The hints for a person at a terminal: what follows each rendered combination's report.
class HintsSink : public RunSink {
 public:
  explicit HintsSink(RunHints* hints) : hints_(hints) {}
  void take(const Committed& committed, Report* report) override;

 private:
  RunHints* hints_;
};

/// The build log of --update (a record for each picture put in place, rewritten compacted at
/// the end), the count of what was written and the progress line.
class ProgressSink : public RunSink {
 public:
  ProgressSink(FreshnessCheck* freshness, StatusLine* status, MakeRoom room)
      : freshness_(freshness), status_(status), room_(std::move(room)) {}
  void take(const Committed& committed, Report* report) override;
  bool finish(bool complete, Report* report) override;

  /// The picture files written (a file that two names reach counts once) and their bytes on
  /// disk as last written; how many writes went to a file written before in the run.
  uint64_t written() const { return files_.size(); }
  uint64_t bytes() const;
  uint64_t repeated() const { return writes_ - files_.size(); }

 private:
  FreshnessCheck* freshness_;
  StatusLine* status_;
  MakeRoom room_;
  std::unordered_map<std::string, uint64_t> files_;  // bytes by output_key
  uint64_t writes_ = 0;
};
