#include "laminor/outputs/manifest.h"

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
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"
#include "laminor/plan/run_plan.h"
#include "xml/xml_document.h"

namespace {

// What the top of every manifest says it is.
constexpr char kManifestKind[] = "laminor-manifest";
constexpr int64_t kManifestVersion = 1;
// The largest manifest read back: the entries of some million pictures.
constexpr off_t kMaxManifestBytes = off_t{256} << 20;
// The most that reading one may hold beside its text: each entry is kept as its text until it
// is taken apart, one at a time, into at most kMaxEntryHeld.
constexpr uint64_t kMaxManifestHeld = uint64_t{1} << 30;
constexpr uint64_t kMaxEntryHeld = uint64_t{16} << 20;
// Where the entries' elements lie in a manifest: in the array that is a member of the top.
constexpr int kEntryDepth = 2;
// A picture's place in layer space, and its sides, stay within 32-bit coordinates.
constexpr int64_t kMaxCoordinate = INT32_MAX;
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

std::string output_path(const std::string& file_name) {
  return std::string(kOutputFolder) + "/" + file_name;
}

// The output name without the output folder: the file's name relative to it.
std::string relative_name(const std::string& output_name) {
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
  stamp.add("mtime",
            JsonValue::string(format_string(
                "%lld.%09ld", static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec)));
  stamp.add("inode", JsonValue::string(std::to_string(info.st_ino)));
  return stamp;
}

// The ids of a combination: the look's, then each part's group class and id, as the document
// writes them (UTF-8, every character kept, where a narrow id may have lost some); an id that
// comes from no element is its narrow text converted by `utf8`.
template <typename Convert>
JsonValue ids_json(const WalkedCombination& combination, const Convert& utf8) {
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
  JsonValue& parts = ids.add("parts", JsonValue::array());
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

// The entries of a manifest as read (each one raw), or null when `manifest` is not one.
const JsonValue* manifest_entries(const JsonValue& manifest) {
  const JsonValue* kind = manifest.find("manifest");
  const JsonValue* version = manifest.find("version");
  const JsonValue* entries = manifest.find("entries");
  if (kind == nullptr || kind->kind != JsonValue::Kind::string || kind->text != kManifestKind ||
      version == nullptr || version->as_integer() != kManifestVersion || entries == nullptr ||
      entries->kind != JsonValue::Kind::array)
    return nullptr;
  return entries;
}

enum class ReadOutcome { read, missing, unreadable };

// Reads the manifest file at `path` into `manifest`, its entries kept as their text; the reason
// in `problem` when it is no manifest or cannot be read.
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
  text.resize(static_cast<size_t>(got));
  if (!parse_json(text, manifest, problem, JsonReadLimits{kMaxManifestHeld, kEntryDepth}))
    return ReadOutcome::unreadable;
  if (manifest_entries(*manifest) == nullptr) {
    *problem = "not a manifest of this version";
    return ReadOutcome::unreadable;
  }
  return ReadOutcome::read;
}

// What a member of an entry holds: a whole number, a string, a whole number or null, an object
// of the members given, or an array of elements of one shape.
struct Shape {
  enum class Kind { integer, string, integer_or_null, object, array };
  Kind kind;
  std::vector<std::pair<const char*, const Shape*>> members = {};
  const Shape* element = nullptr;
  // In an object: members that may be missing (every member of an entry but its position).
  bool optional_members = false;
};

const Shape kInteger{Shape::Kind::integer};
const Shape kString{Shape::Kind::string};
const Shape kIntegerOrNull{Shape::Kind::integer_or_null};
const Shape kPoint{Shape::Kind::object, {{"x", &kInteger}, {"y", &kInteger}}};
const Shape kRect{Shape::Kind::object,
                  {{"x", &kInteger}, {"y", &kInteger}, {"w", &kInteger}, {"h", &kInteger}}};
const Shape kPart{Shape::Kind::object, {{"group", &kString}, {"part", &kString}}};
const Shape kParts{Shape::Kind::array, {}, &kPart};
const Shape kIds{Shape::Kind::object,
                 {{"character", &kString},
                  {"size", &kString},
                  {"pose", &kString},
                  {"outfit", &kString},
                  {"hairstyle", &kString},
                  {"parts", &kParts}}};
const Shape kLayer{Shape::Kind::object,
                   {{"source", &kString},
                    {"picture", &kString},
                    {"z", &kIntegerOrNull},
                    {"x", &kInteger},
                    {"y", &kInteger}}};
const Shape kLayers{Shape::Kind::array, {}, &kLayer};
const Shape kStamp{Shape::Kind::object,
                   {{"size", &kInteger}, {"mtime", &kString}, {"inode", &kString}}};
// The members of an entry in the order they are written.
const Shape kEntry{Shape::Kind::object,
                   {{"position", &kInteger},
                    {"file", &kString},
                    {"ids", &kIds},
                    {"width", &kInteger},
                    {"height", &kInteger},
                    {"bytes_per_pixel", &kInteger},
                    {"origin", &kPoint},
                    {"trim", &kRect},
                    {"layers", &kLayers},
                    {"stamp", &kStamp},
                    {"error", &kString}},
                   nullptr,
                   true};

bool take_shape(const JsonValue& value, const Shape& shape, JsonValue* taken);

// The members of `shape` that `value` has, in the shape's order (the first of a repeated one),
// each of its shape; false when one is not, or a member that must be there is missing.
bool take_members(const JsonValue& value, const Shape& shape, JsonValue* taken) {
  if (value.kind != JsonValue::Kind::object)
    return false;
  *taken = JsonValue::object();
  for (const auto& [key, member_shape] : shape.members) {
    const JsonValue* member = value.find(key);
    if (member == nullptr) {
      if (!shape.optional_members || std::string_view(key) == "position")
        return false;
      continue;
    }
    if (!take_shape(*member, *member_shape, &taken->add(key, JsonValue{})))
      return false;
  }
  return true;
}

// `value` as `shape` holds it, rebuilt from what the shape knows (whole numbers in their
// shortest text); false when it is not of the shape.
bool take_shape(const JsonValue& value, const Shape& shape, JsonValue* taken) {
  switch (shape.kind) {
    case Shape::Kind::integer_or_null:
      if (value.kind == JsonValue::Kind::null) {
        *taken = JsonValue{};
        return true;
      }
      [[fallthrough]];
    case Shape::Kind::integer: {
      const std::optional<int64_t> number = value.as_integer();
      if (number)
        *taken = JsonValue::integer(*number);
      return number.has_value();
    }
    case Shape::Kind::string:
      *taken = value;
      return value.kind == JsonValue::Kind::string;
    case Shape::Kind::object:
      return take_members(value, shape, taken);
    case Shape::Kind::array:
      if (value.kind != JsonValue::Kind::array)
        return false;
      *taken = JsonValue::array();
      taken->items.resize(value.items.size());
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (!take_shape(value.items[i], *shape.element, &taken->items[i]))
          return false;
      }
      return true;
  }
  return false;
}

// Where the picture an entry describes lies in layer space (its top-left pixel: the origin's
// position in it, negated), when its origin and sides fit 32-bit coordinates; none for an
// entry without an origin.
std::optional<std::pair<int64_t, int64_t>> entry_place(const JsonValue& entry, bool* fits) {
  const JsonValue* origin = entry.find("origin");
  *fits = true;
  if (origin == nullptr)
    return std::nullopt;
  const JsonValue* width = entry.find("width");
  const JsonValue* height = entry.find("height");
  const int64_t x = *origin->find("x")->as_integer();
  const int64_t y = *origin->find("y")->as_integer();
  const int64_t w = width != nullptr ? *width->as_integer() : -1;
  const int64_t h = height != nullptr ? *height->as_integer() : -1;
  // Every number here is checked before it is negated or added: none overflows.
  *fits = w >= 0 && h >= 0 && w <= kMaxCoordinate && h <= kMaxCoordinate && x >= -kMaxCoordinate &&
          x <= kMaxCoordinate && y >= -kMaxCoordinate && y <= kMaxCoordinate &&
          -x + w <= kMaxCoordinate && -y + h <= kMaxCoordinate;
  if (!*fits)
    return std::nullopt;
  return std::make_pair(-x, -y);
}

// One entry of a manifest as read (raw text), taken apart within its bound and rebuilt with
// only the members a manifest has, each of its shape; false with the reason in `problem`.
bool take_entry(const JsonValue& raw, size_t index, JsonValue* entry, std::string* problem) {
  JsonValue read;
  std::string why;
  if (!parse_json(raw.text, &read, &why, JsonReadLimits{kMaxEntryHeld, -1}) ||
      !take_shape(read, kEntry, entry) || *entry->find("position")->as_integer() < 0) {
    *problem =
        format_string("entry %zu is damaged%s%s", index, why.empty() ? "" : ": ", why.c_str());
    return false;
  }
  bool fits = true;
  entry_place(*entry, &fits);
  if (!fits)
    *problem =
        format_string("entry %zu has an origin or size that does not fit its picture", index);
  return fits;
}

// The entries of a manifest that manifest_entries accepted, to take apart one by one.
JsonValue* entries_of(JsonValue* manifest) {
  for (auto& [key, value] : manifest->members) {
    if (key == "entries")
      return &value;
  }
  return nullptr;
}

int64_t position_of(const JsonValue& entry) {
  return *entry.find("position")->as_integer();
}

// An entry as the manifest holds and writes it: its JSON text on one line.
std::string entry_text(const JsonValue& entry) {
  std::string text = json_text(entry, -1);
  text.pop_back();
  text.shrink_to_fit();  // Held until the manifest is written: no room to grow.
  return text;
}

// The text of a failure: its failure line, without the line feed.
std::string failure_text(const Report& failure) {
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

// The whole manifest's text around `entries` (each one's text, in position order), as
// json_text writes it with the entries' text raw: made once, with no copy of an entry.
std::string manifest_json(const std::vector<const std::string*>& entries, unsigned shard,
                          unsigned shards) {
  JsonValue manifest = JsonValue::object();
  manifest.add("manifest", JsonValue::string(kManifestKind));
  manifest.add("version", JsonValue::integer(kManifestVersion));
  if (shards > 1) {
    JsonValue& of = manifest.add("shard", JsonValue::object());
    of.add("k", JsonValue::integer(shard));
    of.add("n", JsonValue::integer(shards));
  }
  manifest.add("entries", JsonValue::array());
  // The entries array is the last member: its elements go between "[" and the closing lines.
  std::string text = json_text(manifest);
  constexpr std::string_view kEmptyEnd = "[]\n}\n";
  text.resize(text.size() - kEmptyEnd.size());
  if (entries.empty())
    return text += kEmptyEnd;
  size_t size = text.size() + 16;
  for (const std::string* entry : entries)
    size += entry->size() + 6;
  text.reserve(size);
  text += "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    text += *entries[i];
  }
  text += "\n  ]\n}\n";
  return text;
}

}  // namespace

std::string manifest_file_name(unsigned shard, unsigned shards) {
  if (shards <= 1)
    return "manifest.json";
  return format_string("manifest.%u-of-%u.json", shard, shards);
}

std::string manifest_key(const std::string& output_name) {
  return output_key(output_name);
}

std::string manifest_text(std::string_view narrow, bool* replaced) {
  // The same conversion with two different replacement bytes: where they differ, a byte was
  // not valid. Every other character converts the same both times, so the texts align.
  const std::string with_a = narrow_to_utf8(narrow, 'a');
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

void ManifestBuilder::read_previous(const std::string& path, Report* report) {
  JsonValue manifest;
  std::string problem;
  const ReadOutcome outcome = read_manifest(path, &manifest, &problem);
  if (outcome == ReadOutcome::missing)
    return;
  auto unread = [&] {
    report->note(Stream::err,
                 format_string("%s: warning: cannot read the previous manifest (%s); the pictures "
                               "not rendered now are left out of the new one\n",
                               path.c_str(), problem.c_str()));
  };
  if (outcome == ReadOutcome::unreadable)
    return unread();
  // Each entry is taken apart and let go in turn; a damaged one leaves the manifest unread.
  std::vector<JsonValue>& entries = entries_of(&manifest)->items;
  std::unordered_map<std::string, PreviousEntry> previous;
  for (size_t i = 0; i < entries.size(); ++i) {
    JsonValue entry;
    if (!take_entry(entries[i], i, &entry, &problem))
      return unread();
    entries[i] = JsonValue{};
    const JsonValue* file = entry.find("file");
    const JsonValue* stamp = entry.find("stamp");
    if (file == nullptr || stamp == nullptr || previous.count(file->text) > 0)
      continue;
    bool fits = true;
    PreviousEntry kept{entry_text(entry), json_text(*stamp), entry_place(entry, &fits)};
    previous.emplace(file->text, std::move(kept));
  }
  previous_ = std::move(previous);
}

std::string ManifestBuilder::utf8(std::string_view narrow, Report* report) {
  bool replaced = false;
  std::string text = manifest_text(narrow, &replaced);
  if (replaced && warned_.emplace(narrow).second) {
    report->note(Stream::err,
                 format_string("laminor: warning: %s is not valid %s text; the manifest has "
                               "U+FFFD for the bytes that are not\n",
                               std::string(narrow).c_str(),
                               code_page() == CodePage::cp932 ? "CP932" : "UTF-8"));
  }
  return text;
}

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

void ManifestBuilder::add(const std::string& output_name, uint64_t position,
                          const JsonValue& entry) {
  entries_[manifest_key(output_name)] = {position, entry_text(entry)};
}

void ManifestBuilder::add_written(uint64_t position, const WalkedCombination& combination,
                                  const CombinationPlan& plan, const RenderedCombination& rendered,
                                  Report* report) {
  JsonValue entry = entry_start(position, combination, plan.output_name, report);
  const CompositeLayout& layout = rendered.layout;
  entry.add("width", JsonValue::integer(layout.width));
  entry.add("height", JsonValue::integer(layout.height));
  entry.add("bytes_per_pixel", JsonValue::integer(layout.bytes_per_pixel));
  entry.add("origin", json_point(-layout.left, -layout.top));
  if (layout.trim)
    entry.add("trim", json_rect(layout.trim->x, layout.trim->y, layout.trim->w, layout.trim->h));
  JsonValue& layers = entry.add("layers", JsonValue::array());
  for (const PlacedLayer& layer : layout.layers) {
    JsonValue placed = JsonValue::object();
    placed.add("source", JsonValue::string(utf8(layer.source, report)));
    placed.add("picture", JsonValue::string(utf8(layer.picture, report)));
    placed.add("z", layer.z ? JsonValue::integer(*layer.z) : JsonValue{});
    placed.add("x", JsonValue::integer(layer.left - layout.left));
    placed.add("y", JsonValue::integer(layer.top - layout.top));
    layers.items.push_back(std::move(placed));
  }
  if (std::optional<JsonValue> stamp = file_stamp(plan.output_name))
    entry.add("stamp", std::move(*stamp));
  add(plan.output_name, position, entry);
}

void ManifestBuilder::add_failed(uint64_t position, const WalkedCombination& combination,
                                 const CombinationPlan& plan, const Report& failure,
                                 Report* report) {
  JsonValue entry = entry_start(position, combination, "", report);
  entry.add("error", JsonValue::string(utf8(failure_text(failure), report)));
  add(plan.output_name, position, entry);
}

const ManifestBuilder::PreviousEntry* ManifestBuilder::previous_entry(
    const std::string& output_name) const {
  bool replaced = false;
  const auto previous = previous_.find(manifest_text(relative_name(output_name), &replaced));
  if (previous == previous_.end())
    return nullptr;
  const std::optional<JsonValue> stamp = file_stamp(output_name);
  if (!stamp || json_text(*stamp) != previous->second.stamp)
    return nullptr;
  return &previous->second;
}

void ManifestBuilder::carry_over(uint64_t position, const std::string& output_name) {
  const PreviousEntry* previous = previous_entry(output_name);
  if (previous == nullptr)
    return;
  JsonValue entry;
  std::string problem;
  if (!parse_json(previous->text, &entry, &problem))
    return;  // Never: the text was written from a value.
  set_position(&entry, position);
  add(output_name, position, entry);
}

std::optional<std::pair<int64_t, int64_t>> ManifestBuilder::previous_place(
    const std::string& output_name) const {
  const PreviousEntry* previous = previous_entry(output_name);
  return previous != nullptr ? previous->place : std::nullopt;
}

std::string ManifestBuilder::text() const {
  std::vector<const std::pair<uint64_t, std::string>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& [key, entry] : entries_)
    sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<const std::string*> entries;
  entries.reserve(sorted.size());
  for (const auto* entry : sorted)
    entries.push_back(&entry->second);
  return manifest_json(entries, shard_, shards_);
}

bool ManifestBuilder::write(Report* report) const {
  return write_output_folder_file(output_path(manifest_file_name(shard_, shards_)), text(), report);
}

namespace {

// Every combination of the walk of `definition`: its ids as JSON text, its file's name in each
// output format as an entry gives it (none for a name that leads outside), and whether a shard that
// takes it answers for an entry of it (the last combination of its file, or one whose name leads
// outside, which fails where it stands).
struct WalkedEntry {
  std::string ids;
  std::vector<std::string> files;
  bool answered = false;
  std::string output_name;
};

std::vector<WalkedEntry> walked_entries(const XmlDocument& definition) {
  LayerSetCatalogue catalogue;
  RunPlan plan(OutputFormat::bmp);
  plan_walk(definition, catalogue, nullptr, &plan);
  plan.mark_last_of_files();
  std::vector<WalkedEntry> walked;
  for (uint64_t position = plan.begin(); position < plan.end(); ++position) {
    bool replaced = false;
    const auto utf8 = [&replaced](std::string_view text) { return manifest_text(text, &replaced); };
    const PlanEntry& entry = plan.entry(position);
    const bool stays = entry.has(PlanEntry::stays_in_output_folder);
    const WalkedCombination combination = plan.combination(position);
    std::vector<std::string> files;
    for (const OutputFormatInfo& format : kOutputFormats) {
      if (stays)
        files.push_back(utf8(relative_name(output_name(combination, format.format))));
    }
    walked.push_back({json_text(ids_json(combination, utf8)), std::move(files),
                      entry.has(PlanEntry::last_of_file) || !stays, plan.output_name(position)});
  }
  return walked;
}

// Checks one entry of shard `shard` of `shards` (the `index`-th of its manifest) against the
// walk, and names its file as the walk does; false with the reason in `problem`.
bool check_shard_entry(JsonValue* entry, size_t index, unsigned shard, unsigned shards,
                       const std::vector<WalkedEntry>& walked, std::string* problem) {
  const int64_t position = position_of(*entry);
  if (position % shards != shard - 1) {
    *problem = format_string("position %lld is not in shard %u/%u",
                             static_cast<long long>(position), shard, shards);
    return false;
  }
  const JsonValue* ids = entry->find("ids");
  if (static_cast<uint64_t>(position) >= walked.size() || ids == nullptr ||
      json_text(*ids) != walked[position].ids) {
    *problem = format_string(
        "the combination at position %lld is not the one the definition has there: made from "
        "another definition?",
        static_cast<long long>(position));
    return false;
  }
  // The file is named as the walk names it (in the format the shard wrote), never as read.
  for (auto& [key, value] : entry->members) {
    if (key != "file")
      continue;
    const std::vector<std::string>& files = walked[position].files;
    const auto file = std::find(files.begin(), files.end(), value.text);
    if (file == files.end()) {
      *problem = format_string(
          "entry %zu names another file than the one the definition has at position %lld", index,
          static_cast<long long>(position));
      return false;
    }
    value = JsonValue::string(*file);
  }
  return true;
}

// Checks the manifest of shard `shard` of `shards`, read from `path`, against the walk, and
// moves its entries (as their text) to `entries`; false with the failure line in `report`.
bool take_shard(const std::string& path, unsigned shard, unsigned shards,
                const std::vector<WalkedEntry>& walked, std::map<int64_t, std::string>* entries,
                Report* report) {
  JsonValue manifest;
  std::string problem;
  const ReadOutcome outcome = read_manifest(path, &manifest, &problem);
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
  if (k == nullptr || n == nullptr || k->as_integer() != shard || n->as_integer() != shards)
    return refuse(format_string("not the manifest of shard %u/%u (%s)", shard, shards,
                                k != nullptr && n != nullptr
                                    ? ("it names shard " + k->text + "/" + n->text).c_str()
                                    : "it names no shard"));
  std::vector<JsonValue>& read = entries_of(&manifest)->items;
  for (size_t i = 0; i < read.size(); ++i) {
    JsonValue entry;
    if (!take_entry(read[i], i, &entry, &problem) ||
        !check_shard_entry(&entry, i, shard, shards, walked, &problem))
      return refuse(problem);
    read[i] = JsonValue{};
    const int64_t position = position_of(entry);
    if (!entries->emplace(position, entry_text(entry)).second)
      return refuse(format_string("position %lld appears twice", static_cast<long long>(position)));
  }
  // A shard that stopped, or was killed, before it wrote every picture of its share.
  for (size_t position = shard - 1; position < walked.size(); position += shards) {
    if (walked[position].answered && entries->count(static_cast<int64_t>(position)) == 0)
      return refuse(
          format_string("no entry for position %zu (%s): run shard %u/%u with "
                        "--manifest again",
                        position, walked[position].output_name.c_str(), shard, shards));
  }
  return true;
}

}  // namespace

bool merge_manifests(unsigned shards, const XmlDocument& definition, Report* report) {
  const std::vector<WalkedEntry> walked = walked_entries(definition);
  std::map<int64_t, std::string> entries;
  for (unsigned shard = 1; shard <= shards; ++shard) {
    if (!take_shard(output_path(manifest_file_name(shard, shards)), shard, shards, walked, &entries,
                    report))
      return false;
  }
  std::vector<const std::string*> ordered;
  ordered.reserve(entries.size());
  for (const auto& [position, entry] : entries)
    ordered.push_back(&entry);
  return write_output_folder_file(output_path(manifest_file_name(1, 1)),
                                  manifest_json(ordered, 1, 1), report);
}
