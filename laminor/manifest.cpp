/*
 * Builds, reads back and merges the JSON manifests that describe a run's pictures. A
 * ManifestBuilder can first take in the previous manifest; combinations are then added as written,
 * failed or carried over, and write() puts them out ordered by position. An entry is carried over
 * only while the picture on disk still has the stamp stored with it. merge_manifests() joins the
 * manifests of all shards after checking each against a fresh walk of the definition.
 */
#include "laminor/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/code_page.h"
#include "common/file_io.h"
#include "common/output_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "laminor/output_folder.h"
#include "laminor/output_key.h"
#include "laminor/run_plan.h"
#include "xml/xml_document.h"

namespace {

// What the top of every manifest says it is.
constexpr char kManifestKind[] = "laminor-manifest";
// manifest_entries() refuses every other number, so raising this makes manifests written before
// unreadable here.
constexpr int64_t kManifestVersion = 1;
// The largest manifest read back: the entries of some million pictures.
constexpr off_t kMaxManifestBytes = off_t{256} << 20;
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

std::string output_path(const std::string& file_name) {
  return std::string(kOutputFolder) + "/" + file_name;
}

// The output name without the output folder: the file's name relative to it.
std::string relative_name(const std::string& output_name) {
  // The extra character is the slash. A name no longer than the folder and slash is returned
  // whole, since cutting it would leave nothing or throw.
  const size_t folder = std::string(kOutputFolder).size() + 1;
  return output_name.size() > folder ? output_name.substr(folder) : output_name;
}

// What identifies the file at `path` as the one an entry describes: its size, modification
// time to the nanosecond and inode; none when it is no regular file.
std::optional<JsonValue> file_stamp(const std::string& path) {
  struct stat info;
  if (stat_path(path, &info, false) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  JsonValue stamp = JsonValue::object();
  stamp.add("size", JsonValue::integer(info.st_size));
  // The nanoseconds are padded to nine digits, so 12 s and 5 ns give "12.000000005" and not
  // "12.5".
  stamp.add("mtime",
            JsonValue::string(format_string(
                "%lld.%09ld", static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec)));
  // Kept as text, so that a reader holding numbers as floating point cannot round a large inode.
  stamp.add("inode", JsonValue::string(std::to_string(info.st_ino)));
  return stamp;
}

// The ids of a combination: the look's, then each part's group class and id, as the document
// writes them (UTF-8, every character kept, where a narrow id may have lost some); an id that
// comes from no element is its narrow text converted by `utf8`.
template <typename Convert>
JsonValue ids_json(const WalkedCombination& combination, const Convert& utf8) {
  // The texts come in a fixed order: five for the look, which must be there, then a group and an
  // id for each part.
  const std::vector<NameText> texts = name_texts(combination);
  auto text = [&](size_t i) {
    return JsonValue::string(texts[i].element.empty() ? utf8(texts[i].narrow) : texts[i].utf8);
  };
  JsonValue ids = JsonValue::object();
  ids.add("character", text(0));
  ids.add("size", text(1));
  ids.add("pose", text(2));
  ids.add("outfit", text(3));
  ids.add("hairstyle", text(4));
  // The reference points into `ids`, so no further member is added to `ids` while the loop fills
  // the array.
  JsonValue& parts = ids.add("parts", JsonValue::array());
  // Steps over pairs: nine texts give i = 5 and i = 7, hence two parts. The bound keeps i + 1
  // inside the list.
  for (size_t i = 5; i + 1 < texts.size(); i += 2) {
    JsonValue part = JsonValue::object();
    part.add("group", text(i));
    part.add("part", text(i + 1));
    parts.items.push_back(std::move(part));
  }
  return ids;
}

// Sets `entry`'s position, keeping it first.
void set_position(JsonValue* entry, uint64_t position) {
  for (auto& [key, value] : entry->members) {
    if (key == "position")
      value = JsonValue::integer(static_cast<int64_t>(position));
  }
}

// The entries of a manifest as read, or null when `manifest` is not one.
const JsonValue* manifest_entries(const JsonValue& manifest) {
  const JsonValue* kind = manifest.find("manifest");
  const JsonValue* version = manifest.find("version");
  const JsonValue* entries = manifest.find("entries");
  if (kind == nullptr || kind->kind != JsonValue::Kind::string || kind->text != kManifestKind ||
      version == nullptr || version->as_integer() != kManifestVersion || entries == nullptr ||
      entries->kind != JsonValue::Kind::array)
    return nullptr;
  // One entry without a non-negative integer position refuses the whole manifest. position_of()
  // relies on this check and dereferences without testing.
  for (const JsonValue& entry : entries->items) {
    const JsonValue* position = entry.find("position");
    if (position == nullptr || !position->as_integer() || *position->as_integer() < 0)
      return nullptr;
  }
  return entries;
}

// Missing is kept apart from unreadable because the callers differ: read_previous() passes over a
// missing file in silence but warns about an unreadable one, and take_shard() words its refusal
// differently.
enum class ReadOutcome { read, missing, unreadable };

// Reads the manifest file at `path` into `manifest`; the reason in `problem` when it is no
// manifest or cannot be read.
ReadOutcome read_manifest(const std::string& path, JsonValue* manifest, std::string* problem) {
  UniqueFd file(open_path(path, O_RDONLY));
  if (!file.valid()) {
    *problem = error_text(errno);
    return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::unreadable;
  }
  struct stat info;
  if (fstat(file.get(), &info) != 0 || info.st_size > kMaxManifestBytes) {
    *problem = info.st_size > kMaxManifestBytes ? "larger than this program reads" : "no size";
    return ReadOutcome::unreadable;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  const ssize_t got = read_fully(file.get(), text.data(), text.size());
  if (got < 0) {
    *problem = error_text(errno);
    return ReadOutcome::unreadable;
  }
  // The file may have become shorter since its size was taken, so the text is cut to the bytes
  // that arrived.
  text.resize(static_cast<size_t>(got));
  if (!parse_json(text, manifest, problem))
    return ReadOutcome::unreadable;
  if (manifest_entries(*manifest) == nullptr) {
    *problem = "not a manifest of this version";
    return ReadOutcome::unreadable;
  }
  return ReadOutcome::read;
}

// The entry must come from entry_start() or have passed manifest_entries(); without an integer
// position this dereferences nothing.
int64_t position_of(const JsonValue& entry) {
  return *entry.find("position")->as_integer();
}

// The text of a failure: its failure line, without the line feed.
std::string failure_text(const Report& failure) {
  // Searches from the end, so the last line not meant for the terminal alone is the one taken.
  // When there is none, the text is "failed".
  for (auto line = failure.lines.rbegin(); line != failure.lines.rend(); ++line) {
    if (line->terminal_only)
      continue;
    std::string text = line->text;
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  }
  return "failed";
}

// The whole manifest around `entries`, ordered by position.
JsonValue manifest_of(std::vector<JsonValue> entries, unsigned shard, unsigned shards) {
  // The builder hands its entries over in key order, so the sort is what puts them into walk
  // order. Entries with equal positions keep the order they came in.
  std::stable_sort(entries.begin(), entries.end(), [](const JsonValue& a, const JsonValue& b) {
    return position_of(a) < position_of(b);
  });
  JsonValue manifest = JsonValue::object();
  manifest.add("manifest", JsonValue::string(kManifestKind));
  manifest.add("version", JsonValue::integer(kManifestVersion));
  // Only a real shard is named. take_shard() depends on this member, and a merged manifest, made
  // with 1 of 1, goes without it.
  if (shards > 1) {
    JsonValue& of = manifest.add("shard", JsonValue::object());
    of.add("k", JsonValue::integer(shard));
    of.add("n", JsonValue::integer(shards));
  }
  JsonValue& list = manifest.add("entries", JsonValue::array());
  list.items = std::move(entries);
  return manifest;
}

}  // namespace

// Shard 2 of 4 gives "manifest.2-of-4.json". Writing and merging both take the name from here, so
// they have to agree on the shard count.
std::string manifest_file_name(unsigned shard, unsigned shards) {
  if (shards <= 1)
    return "manifest.json";
  return format_string("manifest.%u-of-%u.json", shard, shards);
}

std::string manifest_key(const std::string& output_name) {
  return output_key(output_name);
}

// Sets `replaced` when a byte had to be replaced but never clears it, so the caller starts it at
// false.
std::string manifest_text(std::string_view narrow, bool* replaced) {
  // The same conversion with two different replacement bytes: where they differ, a byte was
  // not valid. Every other character converts the same both times, so the texts align.
  const std::string with_a = narrow_to_utf8(narrow, 'a');
  // For "x", one invalid byte and "y" the two texts are "xay" and "xby": index 1 differs and
  // becomes U+FFFD. A genuine letter "a" is the same in both and is kept.
  const std::string with_b = narrow_to_utf8(narrow, 'b');
  std::string text;
  text.reserve(with_a.size());
  for (size_t i = 0; i < with_a.size(); ++i) {
    if (with_a[i] == with_b[i]) {
      text.push_back(with_a[i]);
      continue;
    }
    text += kReplacementCharacter;
    *replaced = true;
  }
  return text;
}

ManifestBuilder::ManifestBuilder(unsigned shard, unsigned shards)
    : shard_(shard), shards_(shards) {}

// Has to run before carry_over() or previous_place(), which find nothing otherwise. Failing to
// read the old manifest does not fail the run.
void ManifestBuilder::read_previous(const std::string& path, Report* report) {
  JsonValue manifest;
  std::string problem;
  const ReadOutcome outcome = read_manifest(path, &manifest, &problem);
  if (outcome == ReadOutcome::missing)
    return;
  if (outcome == ReadOutcome::unreadable) {
    report->note(Stream::err,
                 format_string("%s: warning: cannot read the previous manifest (%s); the pictures "
                               "not rendered now are left out of the new one\n",
                               path.c_str(), problem.c_str()));
    return;
  }
  // The local manifest is given up here: its entries are moved out, not copied.
  for (auto& [key, value] : manifest.members) {
    if (key == "entries")
      keep_previous(std::move(value.items));
  }
}

// An entry without a file name, such as that of a failed combination, or without a stamp could
// never be matched to a picture and is dropped. previous_entry() dereferences the stamp because of
// this test.
void ManifestBuilder::keep_previous(std::vector<JsonValue> entries) {
  for (JsonValue& entry : entries) {
    const JsonValue* file = entry.find("file");
    if (file != nullptr && file->kind == JsonValue::Kind::string && entry.find("stamp") != nullptr)
      previous_.emplace(file->text, std::move(entry));
  }
}

std::string ManifestBuilder::utf8(std::string_view narrow, Report* report) {
  bool replaced = false;
  std::string text = manifest_text(narrow, &replaced);
  // The set remembers each faulty text, so one that occurs in many combinations is warned about
  // once, though it is converted every time.
  if (replaced && warned_.emplace(narrow).second) {
    report->note(Stream::err,
                 format_string("laminor: warning: %s is not valid %s text; the manifest has "
                               "U+FFFD for the bytes that are not\n",
                               std::string(narrow).c_str(),
                               code_page() == CodePage::cp932 ? "CP932" : "UTF-8"));
  }
  return text;
}

// An empty `output_name` leaves out the "file" member. add_failed() uses that, so keep_previous()
// will not take up a failure in a later run.
JsonValue ManifestBuilder::entry_start(uint64_t position, const WalkedCombination& combination,
                                       const std::string& output_name, Report* report) {
  JsonValue entry = JsonValue::object();
  entry.add("position", JsonValue::integer(static_cast<int64_t>(position)));
  if (!output_name.empty())
    entry.add("file", JsonValue::string(utf8(relative_name(output_name), report)));
  entry.add("ids", ids_json(combination,
                            [this, report](std::string_view text) { return utf8(text, report); }));
  return entry;
}

// Entries are held per output key, so a later combination with the same key replaces the earlier
// one, just as its picture replaces the file.
void ManifestBuilder::add(const std::string& output_name, JsonValue entry) {
  const uint64_t position = static_cast<uint64_t>(position_of(entry));
  entries_[manifest_key(output_name)] = {position, std::move(entry)};
}

// Call this once the picture stands at its output name, because the stamp is taken from the file
// as it is then.
void ManifestBuilder::add_written(uint64_t position, const WalkedCombination& combination,
                                  const CombinationPlan& plan, const RenderedCombination& rendered,
                                  Report* report) {
  JsonValue entry = entry_start(position, combination, plan.output_name, report);
  const CompositeLayout& layout = rendered.layout;
  entry.add("width", JsonValue::integer(layout.width));
  entry.add("height", JsonValue::integer(layout.height));
  entry.add("bytes_per_pixel", JsonValue::integer(layout.bytes_per_pixel));
  // The layer-space origin in picture coordinates: a layout with left -12 and top -5 gives (12,
  // 5). previous_place() turns the signs back.
  entry.add("origin", json_point(-layout.left, -layout.top));
  if (layout.trim)
    entry.add("trim", json_rect(layout.trim->x, layout.trim->y, layout.trim->w, layout.trim->h));
  JsonValue& layers = entry.add("layers", JsonValue::array());
  for (const PlacedLayer& layer : layout.layers) {
    JsonValue placed = JsonValue::object();
    placed.add("source", JsonValue::string(utf8(layer.source, report)));
    placed.add("picture", JsonValue::string(utf8(layer.picture, report)));
    // A layer without a z still gets the member, holding a default JsonValue, so all placed layers
    // have the same members.
    placed.add("z", layer.z ? JsonValue::integer(*layer.z) : JsonValue{});
    // Measured from the picture's left edge: a layer at 3 in a layout starting at -12 has x = 15.
    placed.add("x", JsonValue::integer(layer.left - layout.left));
    placed.add("y", JsonValue::integer(layer.top - layout.top));
    layers.items.push_back(std::move(placed));
  }
  // Without a regular file at the name the entry goes without a stamp and cannot be carried over
  // later.
  if (std::optional<JsonValue> stamp = file_stamp(plan.output_name))
    entry.add("stamp", std::move(*stamp));
  add(plan.output_name, std::move(entry));
}

void ManifestBuilder::add_failed(uint64_t position, const WalkedCombination& combination,
                                 const CombinationPlan& plan, const Report& failure,
                                 Report* report) {
  JsonValue entry = entry_start(position, combination, "", report);
  entry.add("error", JsonValue::string(utf8(failure_text(failure), report)));
  // Filed under the output name although the entry does not show it, so the failure takes the
  // place of an earlier entry for that file.
  add(plan.output_name, std::move(entry));
}

const JsonValue* ManifestBuilder::previous_entry(const std::string& output_name) const {
  bool replaced = false;
  // The "file" members were written through the same conversion, so the name has to be converted
  // before the lookup. Whether bytes were replaced is of no interest here.
  const auto previous = previous_.find(manifest_text(relative_name(output_name), &replaced));
  if (previous == previous_.end())
    return nullptr;
  const std::optional<JsonValue> stamp = file_stamp(output_name);
  // Stamps are compared as JSON text, so a difference in size, time or inode rejects the entry,
  // and so does a vanished picture.
  if (!stamp || json_text(*stamp) != json_text(*previous->second.find("stamp")))
    return nullptr;
  return &previous->second;
}

// Without a matching previous entry nothing is added, and the picture is absent from the new
// manifest.
void ManifestBuilder::carry_over(uint64_t position, const std::string& output_name) {
  const JsonValue* previous = previous_entry(output_name);
  if (previous == nullptr)
    return;
  // A copy, so that previous_ stays whole for later lookups. Its position is renewed because the
  // walk may now reach this file elsewhere.
  JsonValue entry = *previous;
  set_position(&entry, position);
  add(output_name, std::move(entry));
}

// Recovers the left and top that add_written() negated: an origin of (12, 5) gives (-12, -5). The
// result is none when the entry, its origin or an integer coordinate is lacking.
std::optional<std::pair<int64_t, int64_t>> ManifestBuilder::previous_place(
    const std::string& output_name) const {
  const JsonValue* previous = previous_entry(output_name);
  const JsonValue* origin = previous != nullptr ? previous->find("origin") : nullptr;
  const JsonValue* x = origin != nullptr ? origin->find("x") : nullptr;
  const JsonValue* y = origin != nullptr ? origin->find("y") : nullptr;
  const std::optional<int64_t> at_x = x != nullptr ? x->as_integer() : std::nullopt;
  const std::optional<int64_t> at_y = y != nullptr ? y->as_integer() : std::nullopt;
  if (!at_x || !at_y)
    return std::nullopt;
  return std::make_pair(-*at_x, -*at_y);
}

std::string ManifestBuilder::text() const {
  std::vector<JsonValue> entries;
  entries.reserve(entries_.size());
  // The entries are copied, so the builder is unchanged and the text can be made again.
  for (const auto& [key, entry] : entries_)
    entries.push_back(entry.second);
  return json_text(manifest_of(std::move(entries), shard_, shards_));
}

bool ManifestBuilder::write(Report* report) const {
  return write_output_folder_file(output_path(manifest_file_name(shard_, shards_)), text(), report);
}

namespace {

// Every combination of the walk of `definition`: its ids as JSON text, and whether a shard that
// takes it answers for an entry of it (the last combination of its file, or one whose name
// leads outside, which fails where it stands).
struct WalkedEntry {
  std::string ids;
  bool answered = false;
  // Used only to name the file in the message about a lacking entry.
  std::string output_name;
};

// take_shard() uses a position as the index into the result, so an entry is pushed for every
// position in turn, even one that no shard answers for. This relies on the plan beginning at 0.
std::vector<WalkedEntry> walked_entries(const XmlDocument& definition) {
  LayerSetCatalogue catalogue;
  RunPlan plan(OutputFormat::bmp);
  plan_walk(definition, catalogue, nullptr, &plan);
  // Has to follow the walk and precede the loop, which reads the last_of_file marks: which
  // combination is last for a file is known only when all are planned.
  plan.mark_last_of_files();
  std::vector<WalkedEntry> walked;
  for (uint64_t position = plan.begin(); position < plan.end(); ++position) {
    bool replaced = false;
    const PlanEntry& entry = plan.entry(position);
    walked.push_back(
        {json_text(ids_json(
             plan.combination(position),
             [&replaced](std::string_view text) { return manifest_text(text, &replaced); })),
         entry.has(PlanEntry::last_of_file) || !entry.has(PlanEntry::stays_in_output_folder),
         plan.output_name(position)});
  }
  return walked;
}

// Checks the manifest of shard `shard` of `shards`, read from `path`, against the walk, and
// moves its entries to `entries`; false with the failure line in `report`.
bool take_shard(const std::string& path, unsigned shard, unsigned shards,
                const std::vector<WalkedEntry>& walked, std::map<int64_t, JsonValue>* entries,
                Report* report) {
  JsonValue manifest;
  std::string problem;
  const ReadOutcome outcome = read_manifest(path, &manifest, &problem);
  // Returns false after reporting, so that a failed check can return its result directly.
  auto refuse = [&](const std::string& why) {
    report->fail(Stream::err, format_string("laminor: %s: %s\n", path.c_str(), why.c_str()));
    return false;
  };
  if (outcome == ReadOutcome::missing)
    return refuse(format_string("missing (%s): run shard %u/%u with --manifest first",
                                problem.c_str(), shard, shards));
  if (outcome == ReadOutcome::unreadable)
    return refuse("not a manifest laminor can read (" + problem + ")");
  const JsonValue* of = manifest.find("shard");
  const JsonValue* k = of != nullptr ? of->find("k") : nullptr;
  const JsonValue* n = of != nullptr ? of->find("n") : nullptr;
  // Catches a manifest lying under another shard's name, for instance that of shard 3 copied to
  // the name of shard 2.
  if (k == nullptr || n == nullptr || k->as_integer() != shard || n->as_integer() != shards)
    return refuse(format_string("not the manifest of shard %u/%u (%s)", shard, shards,
                                k != nullptr && n != nullptr
                                    ? ("it names shard " + k->text + "/" + n->text).c_str()
                                    : "it names no shard"));
  for (const JsonValue& entry : manifest_entries(manifest)->items) {
    const int64_t position = position_of(entry);
    const JsonValue* ids = entry.find("ids");
    // Positions are dealt out in turn: of 4 shards, shard 2 has 1, 5, 9 and so on, each leaving
    // the remainder 1.
    if (position % shards != shard - 1)
      return refuse(format_string("position %lld is not in shard %u/%u",
                                  static_cast<long long>(position), shard, shards));
    // The range is tested before the position is used as an index. Both id texts come from
    // ids_json(), so equal combinations give equal text.
    if (static_cast<uint64_t>(position) >= walked.size() || ids == nullptr ||
        json_text(*ids) != walked[position].ids)
      return refuse(
          format_string("the combination at position %lld is not the one the "
                        "definition has there: made from another definition?",
                        static_cast<long long>(position)));
    // Shards cannot share a position after the remainder check above, so a clash means this
    // manifest lists it twice.
    if (!entries->emplace(position, entry).second)
      return refuse(format_string("position %lld appears twice", static_cast<long long>(position)));
  }
  // A shard that stopped, or was killed, before it wrote every picture of its share.
  for (size_t position = shard - 1; position < walked.size(); position += shards) {
    // A combination whose file a later one overwrites may lack an entry; only answered positions
    // are demanded.
    if (walked[position].answered && entries->count(static_cast<int64_t>(position)) == 0)
      return refuse(
          format_string("no entry for position %zu (%s): run shard %u/%u with "
                        "--manifest again",
                        position, walked[position].output_name.c_str(), shard, shards));
  }
  return true;
}

}  // namespace

// The definition is walked once for all shards. The first shard refused ends the merge before
// anything is written, so an existing merged manifest stays as it was.
bool merge_manifests(unsigned shards, const XmlDocument& definition, Report* report) {
  const std::vector<WalkedEntry> walked = walked_entries(definition);
  std::map<int64_t, JsonValue> entries;
  for (unsigned shard = 1; shard <= shards; ++shard) {
    if (!take_shard(output_path(manifest_file_name(shard, shards)), shard, shards, walked, &entries,
                    report))
      return false;
  }
  std::vector<JsonValue> ordered;
  ordered.reserve(entries.size());
  for (auto& [position, entry] : entries)
    ordered.push_back(std::move(entry));
  // Shard 1 of 1 selects the plain file name and leaves out the shard member, so the result has
  // the form of an unsharded run's manifest.
  return write_output_folder_file(output_path(manifest_file_name(1, 1)),
                                  json_text(manifest_of(std::move(ordered), 1, 1)), report);
}
