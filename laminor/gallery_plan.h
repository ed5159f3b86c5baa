#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/report.h"
#include "laminor/gallery.h"
#include "laminor/walk.h"

/// The gallery page of a whole walk: one entry per output name, in walk order, each showing the
/// last combination of that name (the picture that stays).
class GalleryPlan {
 public:
  /// Adds the combination written as `output_name`, a name inside the output folder.
  void add(const WalkedCombination& combination, const std::string& output_name);

  /// The entries so far.
  const std::vector<GalleryEntry>& entries() const { return entries_; }

  /// Writes the page into the output folder; false with the failure line in `report`.
  bool write_page(Report* report) const;

 private:
  std::vector<GalleryEntry> entries_;
  std::unordered_map<std::string, size_t> index_;  // per output name, into entries_
};
