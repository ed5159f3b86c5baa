#include "laminor/atlas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/confined_path.h"
#include "common/output_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/version.h"
#include "image/image_files.h"
#include "laminor/json.h"
#include "laminor/manifest.h"
#include "laminor/max_rects.h"
#include "laminor/output_folder.h"
#include "laminor/trim.h"

namespace {

constexpr uint64_t kFnvPrime = 1099511628211ull;
// The trimmed frames of a pose kept in memory between reading them and drawing the sheets;
// past this they are read again from their files when a sheet needs them.
constexpr uint64_t kKeptFrameBytes = uint64_t{256} << 20;
constexpr char kAtlasFolder[] = "atlas";
// Sheets drawn and encoded at once, each holding up to 256 MiB of pixels (64 MiB at the
// default size).
constexpr size_t kSheetsAtOnce = 8;

// One picture of the pose as it goes into a sheet.
struct Frame {
  const AtlasPicture* picture = nullptr;
  uint32_t source_width = 0, source_height = 0;
  PixelRect trim;
  size_t stored = 0;  // the stored frame whose rectangle it uses
};

// One stored frame: the pixels of the first picture that has them, shared by every identical
// one.
struct StoredFrame {
  size_t first = 0;  // the frame it was read from
  uint32_t width = 0, height = 0, bytes_per_pixel = 0;
  uint64_t hash = 0;
  std::unique_ptr<Image> pixels;  // the trimmed RGBA frame; null once dropped
};

// A written picture as it stands in a sheet: 4 bytes per pixel, a 3-byte or colour-table
// picture opaque over its whole canvas. Null with the failure line in `report`.
std::unique_ptr<Image> rgba_picture(const Image& picture, Report* report) {
  const uint32_t bytes = picture.bytes_per_pixel;
  auto rgba = std::make_unique<Image>();
  uint32_t stride = 0, size = 0;
  if (bytes != 1 && bytes != 3 && bytes != 4) {
    report->fail(Stream::err, format_string("%s: cannot go into an atlas (%u bytes per pixel)\n",
                                            picture.name.c_str(), bytes));
    return nullptr;
  }
  if (!plan_raster(picture.width, picture.height, 4, &stride, &size)) {
    report->fail(Stream::err,
                 format_string("%s: too large for an atlas sheet\n", picture.name.c_str()));
    return nullptr;
  }
  rgba->adopt(blank_raster(picture.width, picture.height, 4));
  const ColourTable table = stored_colour_table(picture.palette_count, picture.palette);
  for (uint32_t row = 0; row < picture.height; ++row) {
    const uint8_t* from = picture.pixels.get() + size_t{row} * picture.stride;
    uint8_t* to = rgba->pixels.get() + size_t{row} * rgba->stride;
    for (uint32_t x = 0; x < picture.width; ++x, from += bytes, to += 4) {
      if (bytes == 1) {
        const uint32_t entry = table[*from];
        to[0] = static_cast<uint8_t>(entry), to[1] = static_cast<uint8_t>(entry >> 8);
        to[2] = static_cast<uint8_t>(entry >> 16), to[3] = 255;
        continue;
      }
      memcpy(to, from, 3);
      to[3] = bytes == 4 ? from[3] : 255;
    }
  }
  return rgba;
}

// Reads a written picture back as its trimmed RGBA frame, noting its source size, its bytes
// per pixel and the rectangle kept. Null with the failure line in `report`.
std::unique_ptr<Image> read_frame(const std::string& file, Frame* frame, uint32_t* bytes_per_pixel,
                                  Report* report) {
  const std::unique_ptr<Image> picture = load_image(file, report);
  if (picture == nullptr)
    return nullptr;
  if (picture->width == 0 || picture->height == 0) {
    report->fail(Stream::err, format_string("%s: a picture of no pixels cannot go into an atlas\n",
                                            file.c_str()));
    return nullptr;
  }
  std::unique_ptr<Image> rgba = rgba_picture(*picture, report);
  if (rgba == nullptr)
    return nullptr;
  frame->source_width = picture->width;
  frame->source_height = picture->height;
  frame->trim = visible_bounds(*rgba);
  *bytes_per_pixel = picture->bytes_per_pixel;
  return crop_image(*rgba, frame->trim);
}

uint64_t frame_hash(const Image& frame, uint32_t bytes_per_pixel) {
  const uint32_t fields[] = {frame.width, frame.height, bytes_per_pixel};
  uint64_t hash = fnv1a64({reinterpret_cast<const uint8_t*>(fields), sizeof fields});
  return fnv1a64({frame.pixels.get(), frame.size}, hash);
}

bool same_frame(const StoredFrame& stored, const Image& pixels, const Image& frame,
                uint32_t bytes_per_pixel) {
  return stored.width == frame.width && stored.height == frame.height &&
         stored.bytes_per_pixel == bytes_per_pixel && pixels.size == frame.size &&
         memcmp(pixels.pixels.get(), frame.pixels.get(), frame.size) == 0;
}

// Runs `work(0)` to `work(count - 1)` at once, on the calling thread and count - 1 more, and
// returns once all are done. `work` must not throw.
void run_at_once(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < count; ++i)
    threads.emplace_back(work, i);
  if (count > 0)
    work(0);
  for (std::thread& thread : threads)
    thread.join();
}

// One picture read back on a thread of its own: its frame, its trimmed pixels and their hash,
// what reading it printed, or what it threw.
struct ReadPicture {
  Frame frame;
  std::unique_ptr<Image> pixels;
  uint32_t bytes_per_pixel = 0;
  uint64_t hash = 0;
  Report report;
  std::exception_ptr error;
};

void read_picture(const AtlasPicture& picture, ReadPicture* read) {
  try {
    read->frame.picture = &picture;
    read->pixels =
        read_frame(picture.output_name, &read->frame, &read->bytes_per_pixel, &read->report);
    if (read->pixels != nullptr)
      read->hash = frame_hash(*read->pixels, read->bytes_per_pixel);
  } catch (...) {
    read->error = std::current_exception();
  }
}

// Reads pictures on worker threads, each taking the next not yet read, at most `window`
// ahead of the first not yet taken. Stops (and waits for the workers) when it ends.
class ReadAhead {
 public:
  ReadAhead(const std::vector<AtlasPicture>& pictures, size_t workers, size_t window)
      : pictures_(pictures),
        read_(pictures.size()),
        done_(pictures.size(), false),
        window_(window) {
    for (size_t i = 0; i < workers; ++i)
      threads_.emplace_back([this] { work(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
      thread.join();
  }

  // Picture `i`, once read.
  ReadPicture* wait(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return bool(done_[i]); });
    return &read_[i];
  }

  // Picture `i` is taken: its pixels go, and the workers may read further.
  void taken(size_t i) {
    read_[i].pixels.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = i + 1;
    }
    changed_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(
            lock, [&] { return stopping_ || next_ >= read_.size() || next_ < taken_ + window_; });
        if (stopping_ || next_ >= read_.size())
          return;
        i = next_++;
      }
      read_picture(pictures_[i], &read_[i]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[i] = true;
      }
      changed_.notify_all();
    }
  }

  const std::vector<AtlasPicture>& pictures_;
  std::vector<ReadPicture> read_;  // each written by one worker, then read once done
  std::mutex mutex_;               // guards done_, next_, taken_ and stopping_
  std::condition_variable changed_;
  std::vector<bool> done_;
  size_t next_ = 0, taken_ = 0;
  const size_t window_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The frames of a pose, read and stored once per distinct picture.
class FrameStore {
 public:
  explicit FrameStore(const std::vector<AtlasPicture>& pictures) : pictures_(pictures) {}

  // Reads the pictures on `jobs` threads (the calling thread alone for 1), at most two per
  // thread ahead of the one being stored, and stores them in walk order, so that which frame a
  // duplicate aliases never depends on timing.
  bool read_all(unsigned jobs, Report* report) {
    const size_t count = pictures_.size();
    const size_t workers = std::min<size_t>(std::max(1u, jobs), count);
    if (workers <= 1) {
      for (const AtlasPicture& picture : pictures_) {
        ReadPicture read;
        read_picture(picture, &read);
        if (!take_read(&read, report))
          return false;
      }
      return true;
    }
    ReadAhead ahead(pictures_, workers, 2 * workers);
    for (size_t i = 0; i < count; ++i) {
      if (!take_read(ahead.wait(i), report))
        return false;
      ahead.taken(i);
    }
    return true;
  }

  // The trimmed pixels of a stored frame, read again when they were dropped.
  std::unique_ptr<Image> take_pixels(size_t index, Report* report) {
    StoredFrame& stored = stored_[index];
    if (stored.pixels != nullptr)
      return std::move(stored.pixels);
    Frame again = frames_[stored.first];
    uint32_t bytes_per_pixel = 0;
    return read_frame(again.picture->output_name, &again, &bytes_per_pixel, report);
  }

  const std::vector<Frame>& frames() const { return frames_; }
  const std::vector<StoredFrame>& stored() const { return stored_; }

 private:
  // Takes a picture read back: its lines join `report`, and it is stored. False when reading or
  // storing it failed; what reading it threw is raised here.
  bool take_read(ReadPicture* read, Report* report) {
    if (read->error)
      std::rethrow_exception(read->error);
    report->append(read->report);
    return read->pixels != nullptr && store(read, report);
  }

  // Stores a picture read back: as an alias of the first identical frame, or as a new one.
  bool store(ReadPicture* picture, Report* report) {
    const std::optional<size_t> match =
        find_stored(*picture->pixels, picture->bytes_per_pixel, picture->hash, report);
    if (report->failed)
      return false;
    picture->frame.stored =
        match ? *match
              : add_stored(std::move(picture->pixels), picture->bytes_per_pixel, picture->hash);
    frames_.push_back(picture->frame);
    return true;
  }

  std::optional<size_t> find_stored(const Image& pixels, uint32_t bytes_per_pixel, uint64_t hash,
                                    Report* report) {
    const auto [begin, end] = by_hash_.equal_range(hash);
    for (auto it = begin; it != end; ++it) {
      StoredFrame& stored = stored_[it->second];
      if (stored.pixels != nullptr) {
        if (same_frame(stored, *stored.pixels, pixels, bytes_per_pixel))
          return it->second;
        continue;
      }
      std::unique_ptr<Image> again = take_pixels(it->second, report);
      if (again == nullptr)
        return std::nullopt;
      if (same_frame(stored, *again, pixels, bytes_per_pixel))
        return it->second;
    }
    return std::nullopt;
  }

  size_t add_stored(std::unique_ptr<Image> pixels, uint32_t bytes_per_pixel, uint64_t hash) {
    StoredFrame stored;
    stored.first = frames_.size();
    stored.width = pixels->width;
    stored.height = pixels->height;
    stored.bytes_per_pixel = bytes_per_pixel;
    stored.hash = hash;
    kept_bytes_ += pixels->size;
    if (kept_bytes_ <= kKeptFrameBytes)
      stored.pixels = std::move(pixels);
    by_hash_.emplace(stored.hash, stored_.size());
    stored_.push_back(std::move(stored));
    return stored_.size() - 1;
  }

  const std::vector<AtlasPicture>& pictures_;
  std::vector<Frame> frames_;
  std::vector<StoredFrame> stored_;
  std::unordered_multimap<uint64_t, size_t> by_hash_;
  uint64_t kept_bytes_ = 0;
};

// Copies `frame` (4 bytes per pixel, rows bottom-up) into `sheet` with its top-left at (x, y).
void draw_frame(const Image& frame, uint32_t x, uint32_t y, Image* sheet) {
  for (uint32_t row = 0; row < frame.height; ++row) {
    const uint8_t* from = frame.pixels.get() + size_t{frame.height - 1 - row} * frame.stride;
    uint8_t* to =
        sheet->pixels.get() + size_t{sheet->height - 1 - (y + row)} * sheet->stride + size_t{x} * 4;
    memcpy(to, from, size_t{frame.width} * 4);
  }
}

JsonValue number(double value) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  JsonValue json;
  json.kind = JsonValue::Kind::number;
  json.text.assign(text, end.ptr);
  return json;
}

JsonValue boolean(bool value) {
  JsonValue json;
  json.kind = JsonValue::Kind::boolean;
  json.text = value ? "true" : "false";
  return json;
}

JsonValue rect_json(int64_t x, int64_t y, int64_t w, int64_t h) {
  JsonValue rect = JsonValue::object();
  rect.add("x", JsonValue::integer(x));
  rect.add("y", JsonValue::integer(y));
  rect.add("w", JsonValue::integer(w));
  rect.add("h", JsonValue::integer(h));
  return rect;
}

JsonValue size_json(int64_t w, int64_t h) {
  JsonValue size = JsonValue::object();
  size.add("w", JsonValue::integer(w));
  size.add("h", JsonValue::integer(h));
  return size;
}

JsonValue frame_json(const Frame& frame, const AtlasPlan::Place& place) {
  const PixelRect& trim = frame.trim;
  JsonValue json = JsonValue::object();
  json.add("frame", rect_json(place.x, place.y, trim.w, trim.h));
  json.add("rotated", boolean(false));
  json.add("trimmed", boolean(trim.x != 0 || trim.y != 0 || trim.w != frame.source_width ||
                              trim.h != frame.source_height));
  json.add("spriteSourceSize", rect_json(trim.x, trim.y, trim.w, trim.h));
  json.add("sourceSize", size_json(frame.source_width, frame.source_height));
  // The origin is the picture's pixel (-left, -top); the anchor gives it as a fraction of the
  // picture's size.
  JsonValue anchor = JsonValue::object();
  anchor.add("x", number(double(-frame.picture->left) / frame.source_width));
  anchor.add("y", number(double(-frame.picture->top) / frame.source_height));
  json.add("anchor", anchor);
  json.add("pivot", std::move(anchor));
  return json;
}

std::string sheet_json(const FrameStore& store, const AtlasPlan& plan, size_t sheet,
                       const std::string& image_name) {
  JsonValue root = JsonValue::object();
  JsonValue& frames = root.add("frames", JsonValue::object());
  for (const Frame& frame : store.frames()) {
    const AtlasPlan::Place& place = plan.places[frame.stored];
    if (place.sheet == sheet)
      frames.add(atlas_frame_name(frame.picture->output_name), frame_json(frame, place));
  }
  JsonValue meta = JsonValue::object();
  meta.add("app", JsonValue::string("laminor"));
  meta.add("version", JsonValue::string(kLaminorVersion));
  bool replaced = false;
  meta.add("image", JsonValue::string(manifest_text(image_name, &replaced)));
  meta.add("format", JsonValue::string("RGBA8888"));
  meta.add("size", size_json(plan.sheets[sheet].width, plan.sheets[sheet].height));
  meta.add("scale", JsonValue::string("1"));
  root.add("meta", std::move(meta));
  return json_text(root, 2);
}

// One sheet drawn and encoded on a thread of its own, waiting to be put in place: its file,
// what drawing it printed, or what it threw.
struct DrawnSheet {
  PreparedOutput png;
  Report report;
  std::exception_ptr error;
};

std::string sheet_base(const std::string& stem, size_t sheet) {
  return stem + "-" + std::to_string(sheet + 1);
}

// Draws sheet `sheet` from its frames and writes it into a temporary PNG file. Each stored
// frame lies on one sheet, so sheets drawn at once take distinct frames from `store`.
void draw_sheet(FrameStore& store, const AtlasPlan& plan, size_t sheet, const std::string& stem,
                const AtlasOptions& options, DrawnSheet* drawn) {
  try {
    const AtlasPlan::Sheet& size = plan.sheets[sheet];
    Image picture;
    picture.adopt(blank_raster(size.width, size.height, 4));
    for (size_t i = 0; i < store.stored().size(); ++i) {
      if (plan.places[i].sheet != sheet)
        continue;
      const std::unique_ptr<Image> pixels = store.take_pixels(i, &drawn->report);
      if (pixels == nullptr)
        return;
      draw_frame(*pixels, plan.places[i].x, plan.places[i].y, &picture);
    }
    prepare_picture(picture, format_writer(OutputFormat::png, options.format_settings),
                    sheet_base(stem, sheet) + ".png", &drawn->png, &drawn->report);
  } catch (...) {
    drawn->error = std::current_exception();
  }
}

// Puts a drawn sheet in place and writes its JSON; false with the failure line in `report`.
bool commit_sheet(const FrameStore& store, const AtlasPlan& plan, size_t sheet,
                  const std::string& stem, DrawnSheet* drawn, Report* report) {
  if (drawn->error)
    std::rethrow_exception(drawn->error);
  report->append(drawn->report);
  if (report->failed)
    return false;
  const std::string png = sheet_base(stem, sheet) + ".png";
  const OutputResult placed = commit_output_file(&drawn->png);
  if (!placed.ok()) {
    report->fail(Stream::err, output_failure_line(png, placed, kOutputFolder));
    return false;
  }
  const std::string json = sheet_base(stem, sheet) + ".json";
  const std::string text = sheet_json(store, plan, sheet, path_filename(png));
  const OutputChunk chunk{text.data(), text.size()};
  const OutputResult written =
      write_file_atomically(json, {&chunk, 1}, kNewFileMode, kOutputFolder);
  if (written.ok())
    return true;
  report->fail(Stream::err, output_failure_line(json, written, kOutputFolder));
  return false;
}

// Draws the sheets a few at a time (each holds its pixels while it is encoded) and puts them
// in place in order; false with the failure line in `report`.
bool write_sheets(FrameStore& store, const AtlasPlan& plan, const std::string& stem,
                  const AtlasOptions& options, Report* report) {
  const size_t batch = std::clamp<size_t>(options.jobs, 1, kSheetsAtOnce);
  for (size_t first = 0; first < plan.sheets.size(); first += batch) {
    std::vector<DrawnSheet> drawn(std::min(batch, plan.sheets.size() - first));
    run_at_once(drawn.size(),
                [&](size_t i) { draw_sheet(store, plan, first + i, stem, options, &drawn[i]); });
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (!commit_sheet(store, plan, first + i, stem, &drawn[i], report))
        return false;
    }
  }
  return true;
}

// Removes the sheets `<stem>-<n>.png` and `.json` from n = `first` on that an earlier run left,
// so that a pose that now needs fewer sheets leaves none of its old ones behind. Resolved
// inside the output folder; stops at the first n with neither file.
void remove_old_sheets(const std::string& stem, size_t first) {
  ConfinedPath where;
  if (resolve_confined_path(stem, kOutputFolder, &where) != 0)
    return;
  for (size_t n = first;; ++n) {
    const std::string base = where.name + "-" + std::to_string(n);
    const bool png = unlinkat(where.folder.get(), (base + ".png").c_str(), 0) == 0;
    const bool json = unlinkat(where.folder.get(), (base + ".json").c_str(), 0) == 0;
    if (!png && !json)
      return;
  }
}

}  // namespace

uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t hash) {
  for (const uint8_t byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

namespace {

// Packs `frames` onto sheets whose packers are `side` pixels each way (plus the padding); a
// frame larger than `limit` gets a sheet of its own. None when a frame does not fit an empty
// sheet of `side`.
std::optional<AtlasPlan> pack_frames(const std::vector<std::pair<uint32_t, uint32_t>>& frames,
                                     uint32_t limit, uint32_t side) {
  AtlasPlan plan;
  // The packer of each sheet; none for a sheet of one frame. Every frame takes the padding to
  // its right and below, and the packers are as much larger, so that a frame may end at the
  // sheet's edge.
  std::vector<std::optional<MaxRectsBin>> bins;
  for (const auto& [w, h] : frames) {
    if (w > limit || h > limit) {
      plan.places.push_back({plan.sheets.size(), 0, 0});
      plan.sheets.push_back({w, h, true});
      bins.emplace_back();
      continue;
    }
    std::optional<SheetRect> placed;
    size_t sheet = 0;
    for (; sheet < bins.size() && !placed; ++sheet) {
      if (bins[sheet])
        placed = bins[sheet]->insert(w + kAtlasPadding, h + kAtlasPadding);
    }
    if (placed) {
      --sheet;
    } else {
      bins.emplace_back(MaxRectsBin(side + kAtlasPadding, side + kAtlasPadding));
      plan.sheets.push_back({});
      placed = bins.back()->insert(w + kAtlasPadding, h + kAtlasPadding);
      if (!placed)
        return std::nullopt;
    }
    AtlasPlan::Sheet& grown = plan.sheets[sheet];
    grown.width = std::max(grown.width, placed->x + w);
    grown.height = std::max(grown.height, placed->y + h);
    plan.places.push_back({sheet, placed->x, placed->y});
  }
  return plan;
}

size_t shared_sheets(const AtlasPlan& plan) {
  return static_cast<size_t>(std::count_if(plan.sheets.begin(), plan.sheets.end(),
                                           [](const AtlasPlan::Sheet& s) { return !s.alone; }));
}

uint64_t shared_sheet_area(const AtlasPlan& plan) {
  uint64_t area = 0;
  for (const AtlasPlan::Sheet& sheet : plan.sheets)
    area += sheet.alone ? 0 : uint64_t{sheet.width} * sheet.height;
  return area;
}

// The least side a square sheet holding every frame up to `limit` could have: its largest side,
// and the square root of their padded area.
uint32_t least_side(const std::vector<std::pair<uint32_t, uint32_t>>& frames, uint32_t limit) {
  uint64_t area = 0;
  uint32_t side = 1;
  for (const auto& [w, h] : frames) {
    if (w > limit || h > limit)
      continue;
    area += uint64_t{w + kAtlasPadding} * (h + kAtlasPadding);
    side = std::max({side, w, h});
  }
  uint64_t root = 0;
  while ((root + 1) * (root + 1) <= area)
    ++root;
  return std::max<uint32_t>(side,
                            static_cast<uint32_t>(root > kAtlasPadding ? root - kAtlasPadding : 1));
}

}  // namespace

AtlasPlan plan_atlas(const std::vector<std::pair<uint32_t, uint32_t>>& frames,
                     uint32_t sheet_size) {
  AtlasPlan plan = *pack_frames(frames, sheet_size, sheet_size);
  if (shared_sheets(plan) != 1)
    return plan;
  // All of them fit on one sheet: the smallest square side that still holds them all on one,
  // when that gives a sheet of less area.
  uint32_t low = std::min(least_side(frames, sheet_size), sheet_size), high = sheet_size;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const std::optional<AtlasPlan> tried = pack_frames(frames, sheet_size, middle);
    if (tried && shared_sheets(*tried) == 1)
      high = middle;
    else
      low = middle + 1;
  }
  AtlasPlan square = *pack_frames(frames, sheet_size, high);
  return shared_sheet_area(square) < shared_sheet_area(plan) ? square : plan;
}

std::string atlas_frame_name(const std::string& output_name) {
  const size_t folder = std::string(kOutputFolder).size() + 1;
  std::string name = output_name.substr(std::min(folder, output_name.size()));
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos)
    name.erase(dot);
  bool replaced = false;
  return manifest_text(name, &replaced);
}

std::string atlas_stem(const LookIds& look) {
  return std::string(kOutputFolder) + "/" + kAtlasFolder + "/" + look.character_id + "+" +
         look.size_id + "+" + look.pose_id;
}

bool write_pose_atlas(const std::string& stem, const std::vector<AtlasPicture>& pictures,
                      const AtlasOptions& options, Report* report) {
  if (pictures.empty()) {
    remove_old_sheets(stem, 1);
    return true;
  }
  FrameStore store(pictures);
  if (!store.read_all(options.jobs, report))
    return false;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const StoredFrame& stored : store.stored())
    sizes.emplace_back(stored.width, stored.height);
  const AtlasPlan plan = plan_atlas(sizes, options.size);
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!plan.sheets[plan.places[i].sheet].alone)
      continue;
    report->note(Stream::err,
                 format_string("%s: warning: the picture is %ux%u, larger than the atlas size "
                               "%u: it gets a sheet of its own\n",
                               pictures[store.stored()[i].first].output_name.c_str(),
                               sizes[i].first, sizes[i].second, options.size));
  }
  make_directories(path_directory(stem));
  if (!write_sheets(store, plan, stem, options, report))
    return false;
  remove_old_sheets(stem, plan.sheets.size() + 1);
  return true;
}

void PoseAtlases::walked(const LookIds& look, const std::string& output_name, bool rendered,
                         std::optional<std::pair<int64_t, int64_t>> place, Report* report) {
  Entry entry;
  entry.pose = look.character_id + '\0' + look.size_id + '\0' + look.pose_id;
  entry.look = look;
  entry.picture.output_name = output_name;
  entry.pending = rendered;
  if (!rendered && place) {
    struct stat info;
    entry.usable = lstat(kernel_path(output_name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    entry.picture.left = place->first;
    entry.picture.top = place->second;
  }
  entries_.push_back(std::move(entry));
  pack_settled(false, report);
}

void PoseAtlases::committed(bool written, int64_t left, int64_t top, Report* report) {
  for (Entry& entry : entries_) {
    if (!entry.pending)
      continue;
    entry.pending = false;
    entry.usable = written;
    entry.picture.left = left;
    entry.picture.top = top;
    break;
  }
  pack_settled(false, report);
}

PoseAtlases::~PoseAtlases() {
  if (packing_.joinable())
    packing_.join();
}

bool PoseAtlases::finish(bool walked_all, Report* report) {
  if (walked_all)
    pack_settled(true, report);
  join_packing(report);
  return ok_;
}

void PoseAtlases::join_packing(Report* report) {
  if (!packing_.joinable())
    return;
  packing_.join();
  if (packing_error_)
    std::rethrow_exception(std::exchange(packing_error_, nullptr));
  report->append(packing_report_);
  ok_ = ok_ && packing_ok_;
}

void PoseAtlases::pack_settled(bool walk_over, Report* report) {
  while (!entries_.empty()) {
    const std::string& pose = entries_.front().pose;
    size_t count = 0;
    bool settled = true;
    for (; count < entries_.size() && entries_[count].pose == pose; ++count)
      settled = settled && !entries_[count].pending;
    // The pose is whole once a combination of another one has been walked.
    if (!settled || (count == entries_.size() && !walk_over))
      return;
    pack_front_pose(count, report);
  }
}

void PoseAtlases::pack_front_pose(size_t count, Report* report) {
  // A name written twice holds the later combination's picture, which stands where the later
  // one stands in the walk.
  std::vector<AtlasPicture> pictures;
  std::set<std::string> seen;
  for (size_t i = count; i-- > 0;) {
    const Entry& entry = entries_[i];
    if (entry.usable && seen.insert(entry.picture.output_name).second)
      pictures.push_back(entry.picture);
  }
  std::reverse(pictures.begin(), pictures.end());
  const LookIds look = entries_.front().look;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(count));
  join_packing(report);
  if (!ok_)
    return;
  if (options_.jobs <= 1) {
    ok_ = write_pose_atlas(atlas_stem(look), pictures, options_, report);
    return;
  }
  packing_report_ = Report{};
  packing_ = std::thread([this, stem = atlas_stem(look), pictures = std::move(pictures)] {
    try {
      packing_ok_ = write_pose_atlas(stem, pictures, options_, &packing_report_);
    } catch (...) {
      packing_error_ = std::current_exception();
    }
  });
}
