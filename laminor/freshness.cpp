#include "laminor/freshness.h"

#include "common/paths.h"
#include "image/image_files.h"
#include "laminor/load_layer.h"

namespace {

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The later of a file's modification and status change, or none when it cannot be read.
std::optional<timespec> changed_at(const std::string& path) {
  struct stat info;
  if (stat(kernel_path(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return earlier(info.st_mtim, info.st_ctim) ? info.st_ctim : info.st_mtim;
}

// The later of two times; none when either is none.
std::optional<timespec> later(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b)
    return std::nullopt;
  return earlier(*a, *b) ? b : a;
}

}  // namespace

FreshnessCheck::FreshnessCheck(const std::vector<std::string>& documents,
                               DirectoryListings* listings)
    : listings_(listings), documents_(timespec{0, 0}) {
  for (const std::string& document : documents)
    documents_ = later(documents_, changed_at(document));
}

std::optional<timespec> FreshnessCheck::newest_change(const std::string& source) {
  auto known = sources_.find(source);
  if (known != sources_.end())
    return known->second;
  int32_t x = 0, y = 0;
  const std::string picture = resolve_source_path(picture_name(source), &x, &y, listings_);
  std::optional<timespec> newest =
      later(changed_at(description_file_name(source)), changed_at(picture));
  sources_.emplace(source, newest);
  return newest;
}

bool FreshnessCheck::up_to_date(const CombinationPlan& plan) {
  struct stat info;
  if (stat(kernel_path(plan.output_name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  const std::optional<timespec> output = info.st_mtim;
  std::optional<timespec> inputs = later(documents_, newest_change(plan.part_source));
  for (const std::string& source : plan.layers)
    inputs = later(inputs, newest_change(source));
  return inputs && earlier(*inputs, *output);
}
