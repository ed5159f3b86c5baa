/*
 * Collects gallery entries in walk order and writes them as one page. A repeated output name
 * overwrites its entry in place, so the indexes of the others stay valid.
 */
#include "laminor/gallery_plan.h"

#include "common/output_file.h"
#include "laminor/output_folder.h"

void GalleryPlan::add(const WalkedCombination& combination, const std::string& output_name) {
  // Cuts off the folder and its slash: with a folder "out", "out/a.png" becomes "a.png".
  const std::string picture = output_name.substr(std::string(kOutputFolder).size() + 1);
  GalleryEntry entry{combination_ids(combination), picture, thumbnail_name(picture)};
  auto [known, added] = index_.emplace(output_name, entries_.size());
  if (added)
    entries_.push_back(std::move(entry));
  else
    entries_[known->second] = std::move(entry);
}

bool GalleryPlan::write_page(Report* report) const {
  const std::string page = gallery_page(entries_);
  const std::string path = std::string(kOutputFolder) + "/" + kGalleryPageName;
  const OutputChunk chunks[] = {{page.data(), page.size()}};
  const OutputResult result = write_file_atomically(path, chunks, kNewFileMode, kOutputFolder);
  if (result.ok())
    return true;
  report->fail(Stream::err, output_failure_line(path, result, kOutputFolder));
  return false;
}
