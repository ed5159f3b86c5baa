#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/report.h"
#include "laminor/documents/walk.h"
#include "laminor/outputs/gallery.h"
#include "laminor/outputs/gallery_failures.h"

/// The gallery page of a whole walk: one entry per file the output names reach (output_key),
/// in walk order at the place of the file's last combination, each showing that combination
/// (the picture that stays) as it spells its name. Entries whose combination failed show the
/// failure: this run's, or, for files it did not render, the one its shard's record kept or
/// another shard of the same split recorded.
class GalleryPlan {
 public:
  /// The page of the run's shard `shard` of `shards` (1 of 1: a whole run).
  explicit GalleryPlan(unsigned shard = 1, unsigned shards = 1);

  /// Adds the combination written as `output_name`, a name inside the output folder.
  void add(const WalkedCombination& combination, const std::string& output_name);

  /// Notes how this run's combination named `output_name` ended: `failure` is its failure
  /// line, or empty when its picture was put in place.
  void note_outcome(const std::string& output_name, const std::string& failure);

  /// The entries so far, with this run's failures.
  std::vector<GalleryEntry> entries() const;

  /// Writes the page, then the shard's failure record, into the output folder; false with the
  /// failure line in `report`.
  bool write_page(Report* report) const;

 private:
  std::vector<GalleryEntry> entries_with(const GalleryFailures& failures) const;

  const unsigned shard_;
  const unsigned shards_;
  std::vector<std::optional<GalleryEntry>> slots_;         // superseded entries left empty
  std::vector<std::string> keys_;                          // output_key per slot
  std::unordered_map<std::string, size_t> index_;          // per output_key, into slots_
  std::unordered_map<std::string, std::string> outcomes_;  // per output_key: failure or ""
};
