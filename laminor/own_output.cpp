/*
 * Decides whether a plan reads from the output folder by comparing resolved folder paths as
 * prefixes. The output folder is resolved once at construction, and the answer for each source
 * folder is remembered, so later changes to links go unseen by the same object.
 */
#include "laminor/own_output.h"

#include <cstdlib>

#include "common/paths.h"
#include "laminor/output_folder.h"

namespace {

// The real path of an existing folder with a final "/", or empty.
std::string resolved_folder(const std::string& folder) {
  char* resolved = realpath(kernel_path(folder).c_str(), nullptr);
  if (resolved == nullptr)
    return "";
  std::string result = resolved;
  free(resolved);
  // The final "/" keeps a sibling from matching: "/work/out2/" does not start with "/work/out/".
  return result.ends_with('/') ? result : result + "/";
}

}  // namespace

OwnOutputCheck::OwnOutputCheck() : output_folder_(resolved_folder(kOutputFolder)) {}

bool OwnOutputCheck::inside(const std::string& source) {
  const std::string folder = path_directory(path_stem(source));
  auto known = folder_is_output_.find(folder);
  if (known != folder_is_output_.end())
    return known->second;
  const std::string resolved = resolved_folder(folder);
  // A folder that cannot be resolved counts as outside.
  const bool result = !resolved.empty() && resolved.starts_with(output_folder_);
  folder_is_output_.emplace(folder, result);
  return result;
}

bool OwnOutputCheck::reads_own_output(const CombinationPlan& plan) {
  // An empty prefix would match every resolved folder, so this must come before the first call of
  // inside().
  if (output_folder_.empty())
    return false;
  if (inside(plan.part_source))
    return true;
  for (const std::string& source : plan.layers) {
    if (inside(source))
      return true;
  }
  return false;
}
