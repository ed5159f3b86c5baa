#include "laminor/render/own_output.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/dir_search.h"
#include "common/paths.h"
#include "laminor/documents/output_folder.h"
#include "laminor/render/load_layer.h"

namespace {

// Links followed before a chain counts as a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return "";
  std::string result = resolved;
  free(resolved);
  return result;
}

// The real path of an existing folder with a final "/", or empty.
std::string resolved_folder(const std::string& folder) {
  const std::string resolved = real_path(kernel_path(folder));
  if (resolved.empty())
    return "";
  return resolved.ends_with('/') ? resolved : resolved + "/";
}

// Where a kernel path would lead once it exists: its real path, or, for a name that does not
// exist yet, the real path of the nearest existing folder above it with the rest appended.
std::string landing_of_missing(const std::string& path) {
  const std::string resolved = real_path(path);
  if (!resolved.empty())
    return resolved;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return real_path(".") + "/" + path;
  if (slash == 0)
    return path;
  return landing_of_missing(path.substr(0, slash)) + path.substr(slash);
}

// Where opening a kernel path lands, links followed one by one: a link to a file that does not
// exist yet lands where that file will be. Empty for a loop.
std::string landing(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return landing_of_missing(path);
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size())
      return landing_of_missing(path);
    target.resize(static_cast<size_t>(length));
    if (target.starts_with('/')) {
      path = target;
      continue;
    }
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  return "";
}

// True when loading `source` may open the file `name` in its folder: the description file, the
// picture "<stem>.png", or a candidate of the variant search for either name.
bool candidate_of(const std::string& source, const std::string& name) {
  const std::string stem = path_filename(path_stem(source));
  const std::string picture = path_filename(picture_name(source));
  const std::string description = path_filename(description_file_name(source));
  for (const std::string& pattern :
       {description, picture, picture + "+x*", picture + ".*", stem + "+x*", stem + ".*"}) {
    if (wildcard_match(pattern, name))
      return true;
  }
  return false;
}

}  // namespace

OwnOutputCheck::OwnOutputCheck() : output_folder_(resolved_folder(kOutputFolder)) {}

bool OwnOutputCheck::in_output_folder(const std::string& path) const {
  return !path.empty() && (path.ends_with('/') ? path : path + "/").starts_with(output_folder_);
}

const std::vector<std::string>& OwnOutputCheck::links_into_output(const std::string& folder) {
  auto known = links_.find(folder);
  if (known != links_.end())
    return known->second;
  std::vector<std::string>& links = links_[folder];
  const std::string kernel_folder = kernel_path(folder);
  DIR* directory = opendir(kernel_folder.c_str());
  if (directory == nullptr)
    return links;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    struct stat info;
    const std::string path = kernel_folder + (kernel_folder.ends_with('/') ? "" : "/") + name;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && in_output_folder(landing(path)))
      links.push_back(name);
  }
  closedir(directory);
  return links;
}

bool OwnOutputCheck::inside(const std::string& source) {
  auto known = source_is_output_.find(source);
  if (known != source_is_output_.end())
    return known->second;
  const std::string folder = path_directory(path_stem(source));
  auto folder_known = folder_is_output_.find(folder);
  if (folder_known == folder_is_output_.end()) {
    const std::string resolved = resolved_folder(folder);
    folder_known = folder_is_output_.emplace(folder, in_output_folder(resolved)).first;
  }
  bool result = folder_known->second;
  // Only a link can lead a file of a folder outside it into the output folder.
  if (!result) {
    const std::vector<std::string>& links = links_into_output(folder);
    result = std::any_of(links.begin(), links.end(),
                         [&source](const std::string& name) { return candidate_of(source, name); });
  }
  source_is_output_.emplace(source, result);
  return result;
}

bool OwnOutputCheck::reads_own_output(const CombinationPlan& plan) {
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
