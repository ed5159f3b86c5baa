#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/report.h"
#include "general/json.h"
#include "laminor/documents/walk.h"
#include "laminor/render/compose.h"

class XmlDocument;

/// The manifest's file name inside the output folder: "manifest.json" for a whole run,
/// "manifest.K-of-N.json" for shard K of N (N > 1).
std::string manifest_file_name(unsigned shard, unsigned shards);

/// What tells two combinations apart as picture files: of combinations with the same key the
/// last in walk order has the entry. The file the output name reaches (output_key).
std::string manifest_key(const std::string& output_name);

/// Narrow text (in the code page in force) as UTF-8, each byte that is not valid in the code
/// page written as U+FFFD; sets `*replaced` when there was one.
std::string manifest_text(std::string_view narrow, bool* replaced);

/// The manifest of a run: one entry per picture file, in walk order, describing where every
/// composite's origin (the pixel where every layer's hot-spot lands) and layers lie. Entries
/// are added on one thread, in walk order.
class ManifestBuilder {
 public:
  ManifestBuilder(unsigned shard, unsigned shards);

  /// Reads the manifest this run replaces (at `path`), whose entries carry_over may keep. A
  /// missing file keeps nothing; one that cannot be read adds a warning to `report`.
  void read_previous(const std::string& path, Report* report);

  /// Adds the entry of a combination whose picture was just put in place as `plan` names it.
  /// A name with bytes that are not valid in the code page adds a warning to `report`.
  void add_written(uint64_t position, const WalkedCombination& combination,
                   const CombinationPlan& plan, const RenderedCombination& rendered,
                   Report* report);

  /// Adds the entry of a combination that failed, with the failure's text and no file.
  void add_failed(uint64_t position, const WalkedCombination& combination,
                  const CombinationPlan& plan, const Report& failure, Report* report);

  /// Keeps the previous manifest's entry for the picture `output_name`, not rendered this run,
  /// as long as the file is still the one that entry describes (same size, modification time
  /// and inode); it then stands at `position`. Otherwise nothing changes.
  void carry_over(uint64_t position, const std::string& output_name);

  /// Whether carry_over keeps an entry for the picture `output_name`.
  bool carries(const std::string& output_name) const {
    return previous_entry(output_name) != nullptr;
  }

  /// Where the picture `output_name`, not rendered this run, lies in layer space (its top-left
  /// pixel: the origin's position in it, negated) as the previous manifest's entry says, as long
  /// as the file is still the one that entry describes; none otherwise.
  std::optional<std::pair<int64_t, int64_t>> previous_place(const std::string& output_name) const;

  /// The manifest as JSON text.
  std::string text() const;

  /// Writes the manifest into the output folder, atomically; false with the failure line in
  /// `report`.
  bool write(Report* report) const;

 private:
  // A previous manifest's entry for a picture that may be carried over: its text, the stamp of
  // the file it describes (as JSON text), and where the picture lies in layer space.
  struct PreviousEntry {
    std::string text;
    std::string stamp;
    std::optional<std::pair<int64_t, int64_t>> place;
  };

  // The previous manifest's entry for `output_name` while its file is unchanged, or null.
  const PreviousEntry* previous_entry(const std::string& output_name) const;
  void add(const std::string& output_name, uint64_t position, const JsonValue& entry);
  JsonValue entry_start(uint64_t position, const WalkedCombination& combination,
                        const std::string& output_name, Report* report);
  std::string utf8(std::string_view narrow, Report* report);

  const unsigned shard_;
  const unsigned shards_;
  // Per key, the entry's position and its text on one line; written in the order of the
  // positions. Held as text, an entry takes about the bytes it is written with.
  std::unordered_map<std::string, std::pair<uint64_t, std::string>> entries_;
  // The previous manifest's entries that have a file, by that file's name.
  std::unordered_map<std::string, PreviousEntry> previous_;
  std::set<std::string> warned_;  // texts already reported as not valid in the code page
};

/// Joins the manifests of shards 1 to `shards` in the output folder into the whole run's
/// manifest.json, entries ordered by position, written atomically. Every shard's manifest must
/// be there, be a manifest of that shard of `shards`, hold only positions of its share of the
/// walk, have at each position the combination `definition` has there and an entry for every
/// picture of its share, and give every picture an origin that fits it. Of each entry only the
/// members a manifest has are kept, and its file is named as the walk names it. False with the
/// line naming the first file that fails in `report`; nothing is written then.
bool merge_manifests(unsigned shards, const XmlDocument& definition, Report* report);
