#include "laminor/outputs/gallery_plan.h"

#include "common/output_file.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_key.h"
#include "laminor/plan/selection.h"

namespace {

// The output folder's part of a path below it.
std::string below_output_folder(const std::string& path) {
  const size_t folder = std::string(kOutputFolder).size() + 1;
  return path.size() > folder ? path.substr(folder) : "";
}

// A failure line as the page shows it: without its line feed.
std::string failure_text(std::string line) {
  while (!line.empty() && line.back() == '\n')
    line.pop_back();
  return line;
}

}  // namespace

GalleryPlan::GalleryPlan(unsigned shard, unsigned shards) : shard_(shard), shards_(shards) {}

void GalleryPlan::add(const WalkedCombination& combination, const std::string& output_name) {
  const std::string key = output_key(output_name);
  GalleryEntry entry{combination_ids(combination), below_output_folder(output_name),
                     below_output_folder(thumbnail_path(output_name)), "", true};
  // The ids as the document writes them: the page shows a name that the code page cannot hold.
  const std::vector<NameText> texts = name_texts(combination);
  std::string* const ids[] = {&entry.character_id, &entry.size_id,      &entry.pose_id,
                              &entry.outfit_id,    &entry.hairstyle_id, &entry.group_class,
                              &entry.part_id};
  for (size_t i = 0; i < std::size(ids) && i < texts.size(); ++i)
    *ids[i] = texts[i].utf8;
  auto [known, added] = index_.emplace(key, slots_.size());
  if (!added)
    slots_[known->second].reset();  // The file's entry moves to its later combination.
  known->second = slots_.size();
  slots_.push_back(std::move(entry));
  keys_.push_back(key);
}

void GalleryPlan::note_outcome(const std::string& output_name, const std::string& failure) {
  outcomes_[output_key(output_name)] = failure_text(failure);
}

std::vector<GalleryEntry> GalleryPlan::entries_with(const GalleryFailures& failures) const {
  std::vector<GalleryEntry> entries;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i])
      continue;
    entries.push_back(*slots_[i]);
    const auto failure = failures.find(keys_[i]);
    if (failure != failures.end())
      entries.back().failure = failure->second;
  }
  return entries;
}

std::vector<GalleryEntry> GalleryPlan::entries() const {
  GalleryFailures failures;
  for (const auto& [key, failure] : outcomes_) {
    if (!failure.empty())
      failures.emplace(key, failure);
  }
  return entries_with(failures);
}

bool GalleryPlan::write_page(Report* report) const {
  // The shard's record: what it kept of files this run did not render, and this run's
  // failures.
  const std::string record_path = failure_record_path(shard_, shards_);
  GalleryFailures own = read_failure_record(record_path);
  for (const auto& [key, failure] : outcomes_) {
    if (failure.empty())
      own.erase(key);
    else
      own[key] = failure;
  }
  const std::string page = gallery_page(entries_with(merged_failures(own, shard_, shards_)));
  return write_output_folder_file(std::string(kOutputFolder) + "/" + kGalleryPageName, page,
                                  report) &&
         write_output_folder_file(record_path, failure_record_bytes(own), report);
}
