#pragma once

#include <map>
#include <string>

#include "laminor/compose.h"

/// Tells, while a run plans, whether a combination reads pictures in the output folder, which
/// may be composites of this same run. Folders are compared as they resolve (links followed).
/// Used from one thread.
class OwnOutputCheck {
 public:
  /// Resolves the output folder as it is now; when it does not exist, nothing reads it.
  OwnOutputCheck();

  /// True when the folder of the part's source or of a layer's lies in the output folder.
  bool reads_own_output(const CombinationPlan& plan);

 private:
  bool inside(const std::string& source);

  std::string output_folder_;                     // as resolved, with a final "/"; empty: none
  std::map<std::string, bool> folder_is_output_;  // per source folder
};
