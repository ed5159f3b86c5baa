#pragma once

#include <map>
#include <string>
#include <vector>

#include "laminor/render/compose.h"

/// Tells, while a run plans, whether a combination reads pictures in the output folder, which
/// may be composites of this same run. Paths are compared as they resolve: the folder of each
/// source, and every file that loading the source may open (its description file, its picture
/// and each candidate of the variant search) through whatever links lead to it, even a link to
/// a composite that is not written yet. Used from one thread.
class OwnOutputCheck {
 public:
  /// Resolves the output folder as it is now; when it does not exist, nothing reads it.
  OwnOutputCheck();

  /// True when the part's source or a layer's lies in the output folder or may be read from it
  /// through a link.
  bool reads_own_output(const CombinationPlan& plan);

 private:
  bool inside(const std::string& source);
  bool in_output_folder(const std::string& path) const;
  const std::vector<std::string>& links_into_output(const std::string& folder);

  std::string output_folder_;                     // as resolved, with a final "/"; empty: none
  std::map<std::string, bool> folder_is_output_;  // per source folder
  std::map<std::string, bool> source_is_output_;  // per source name
  // Per source folder: its entries that are links landing in the output folder.
  std::map<std::string, std::vector<std::string>> links_;
};
