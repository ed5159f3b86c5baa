#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/dir_search.h"
#include "laminor/compose.h"

/// Tells whether a combination's picture is up to date: its file exists and is strictly newer
/// (to the nanosecond) than the newest modification or status change of every file it is made
/// from: both documents, and the description file and picture of the part and of every layer
/// as they resolve now. A missing input counts as changed. Used from one thread.
class FreshnessCheck {
 public:
  FreshnessCheck(const std::vector<std::string>& documents, DirectoryListings* listings);

  bool up_to_date(const CombinationPlan& plan);

 private:
  // The newest change of a layer source's files, or none when one of them is missing.
  std::optional<timespec> newest_change(const std::string& source);

  DirectoryListings* listings_;
  std::optional<timespec> documents_;
  std::map<std::string, std::optional<timespec>> sources_;
};
