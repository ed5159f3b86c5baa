#include "laminor/outputs/atlas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <set>

#include "codecs/png_encoder.h"
#include "common/code_page.h"
#include "common/confined_path.h"
#include "common/output_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "general/thread_starter.h"
#include "image/image_files.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_key.h"
#include "laminor/outputs/atlas_json.h"
#include "laminor/render/trim.h"

namespace {

constexpr char kAtlasFolder[] = "atlas";
// Sheets drawn and encoded at once. Each holds its bands' buffers, and with --png-level=small
// its whole picture: up to 256 MiB (64 MiB at the default size).
constexpr size_t kSheetsAtOnce = 8;

// Runs `work(0)` to `work(count - 1)`, on the calling thread and up to count - 1 more (each
// taking the next not yet taken, so all are done however many threads start), and returns once
// all are done. `work` must not throw.
void run_at_once(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  run_shared(count > 0 ? count - 1 : 0, [&] {
    for (size_t i = next++; i < count; i = next++)
      work(i);
  });
}

// A frame of a sheet and its top-left corner there.
struct SheetPiece {
  std::shared_ptr<const Image> pixels;  // 4 bytes per pixel, rows bottom-up
  uint32_t x = 0;
  uint32_t y = 0;
};

// Row `y` (from the top) of a sheet `width` pixels wide that holds `pieces`, transparent where
// no frame lies, into `row`.
void fill_sheet_row(const std::vector<SheetPiece>& pieces, uint32_t width, uint32_t y,
                    uint8_t* row) {
  memset(row, 0, size_t{width} * 4);
  for (const SheetPiece& piece : pieces) {
    const Image& frame = *piece.pixels;
    if (y < piece.y || y - piece.y >= frame.height)
      continue;
    const uint8_t* from =
        frame.pixels.get() + size_t{frame.height - 1 - (y - piece.y)} * frame.stride;
    memcpy(row + size_t{piece.x} * 4, from, size_t{frame.width} * 4);
  }
}

// One sheet drawn and encoded on a thread of its own, waiting to be put in place: its file,
// what drawing it printed, or what it threw.
struct DrawnSheet {
  PreparedOutput png;
  Report report;
  std::exception_ptr error;
  int output_error = 0;  // the errno when its file could not be written
};

std::string sheet_base(const std::string& stem, size_t sheet) {
  return stem + "-" + std::to_string(sheet + 1);
}

// Writes a sheet of `pieces` into a temporary PNG file through the output folder's confined
// path: with --png-level=small drawn whole and written as the composites are, otherwise drawn
// and encoded a band of rows at a time on `threads` threads.
void prepare_sheet(const std::vector<SheetPiece>& pieces, const AtlasPlan::Sheet& size,
                   const std::string& path, const AtlasOptions& options, unsigned threads,
                   PreparedOutput* png, Report* report, int* output_error) {
  Raster sheet;  // the whole sheet for the smallest files, alive while its bytes are written
  EncodedPng encoded;
  if (options.format_settings.png_level == PngCompression::small) {
    // The smallest files come from one stream over the whole sheet, as the PNG writer makes it.
    sheet = blank_raster(size.width, size.height, 4);
    for (uint32_t y = 0; y < size.height; ++y)
      fill_sheet_row(pieces, size.width, y,
                     sheet.pixels.get() + size_t{size.height - 1 - y} * sheet.stride);
    PngRaster raster;
    raster.pixels = sheet.pixels.get();
    raster.width = sheet.width;
    raster.height = sheet.height;
    raster.bytes_per_pixel = 4;
    raster.stride = sheet.stride;
    encode_png(raster, png_encoding_for(PngCompression::small, 4), &encoded);
  } else {
    PngRows rows;
    rows.shape.width = size.width;
    rows.shape.height = size.height;
    rows.shape.bytes_per_pixel = 4;
    rows.fill = [&pieces, width = size.width](uint32_t y, uint8_t* row) {
      fill_sheet_row(pieces, width, y, row);
    };
    encode_png_in_bands(rows, 1, threads, &encoded);
  }
  // A sheet whose bytes are those of the file already there is left as it is.
  if (same_file_bytes(path, encoded.pieces(), kOutputFolder))
    return;
  const OutputResult result =
      prepare_output_file(path, encoded.pieces(), kNewFileMode, kOutputFolder, png);
  if (!result.ok()) {
    *output_error = result.error;
    report->fail(Stream::err, output_failure_line(path, result, kOutputFolder));
  }
}

// Draws sheet `sheet` from its frames and writes it into a temporary PNG file. Each stored
// frame lies on one sheet, so sheets drawn at once take distinct frames from `store`.
void draw_sheet(FrameStore& store, const AtlasPlan& plan, size_t sheet, const std::string& stem,
                const AtlasOptions& options, unsigned threads, DrawnSheet* drawn) {
  try {
    std::vector<SheetPiece> pieces;
    for (size_t i = 0; i < store.stored().size(); ++i) {
      if (plan.places[i].sheet != sheet)
        continue;
      std::shared_ptr<const Image> pixels = store.take_pixels(i, &drawn->report);
      if (pixels == nullptr)
        return;
      pieces.push_back({std::move(pixels), plan.places[i].x, plan.places[i].y});
    }
    prepare_sheet(pieces, plan.sheets[sheet], sheet_base(stem, sheet) + ".png", options, threads,
                  &drawn->png, &drawn->report, &drawn->output_error);
  } catch (...) {
    drawn->error = std::current_exception();
  }
}

// Puts a drawn sheet in place and writes its JSON; false with the failure line in `report`.
bool commit_sheet(const FrameStore& store, const AtlasPlan& plan, size_t sheet,
                  const std::string& stem, DrawnSheet* drawn, Report* report, int* error) {
  if (drawn->error)
    std::rethrow_exception(drawn->error);
  report->append(drawn->report);
  if (report->failed) {
    *error = drawn->output_error;
    return false;
  }
  const std::string png = sheet_base(stem, sheet) + ".png";
  // Nothing pending: the sheet on disk already has these bytes.
  const OutputResult placed =
      drawn->png.pending() ? commit_output_file(&drawn->png) : OutputResult{};
  if (!placed.ok()) {
    *error = placed.error;
    report->fail(Stream::err, output_failure_line(png, placed, kOutputFolder));
    return false;
  }
  const std::string json = sheet_base(stem, sheet) + ".json";
  std::vector<SheetFrame> frames;
  for (const Frame& frame : store.frames()) {
    const AtlasPlan::Place& place = plan.places[frame.stored];
    if (place.sheet != sheet)
      continue;
    frames.push_back({atlas_frame_name(output_key(frame.picture->output_name)), place.x, place.y,
                      frame.trim, frame.source_width, frame.source_height, frame.picture->left,
                      frame.picture->top});
  }
  const std::string text =
      sheet_json(frames, path_filename(png), plan.sheets[sheet].width, plan.sheets[sheet].height);
  const OutputChunk chunk{text.data(), text.size()};
  if (same_file_bytes(json, {&chunk, 1}, kOutputFolder))
    return true;
  const OutputResult written =
      write_file_atomically(json, {&chunk, 1}, kNewFileMode, kOutputFolder);
  if (written.ok())
    return true;
  *error = written.error;
  report->fail(Stream::err, output_failure_line(json, written, kOutputFolder));
  return false;
}

// What drawing a sheet holds beside the frames stored: the frames read again for it (at most
// its pixels) and its encoding, with --png-level=small the whole sheet and the encoder's
// buffers, otherwise its bands on `threads` threads.
uint64_t sheet_bytes(const AtlasPlan::Sheet& sheet, const AtlasOptions& options, unsigned threads) {
  const uint64_t pixels = uint64_t{sheet.width} * sheet.height * 4;
  if (options.format_settings.png_level == PngCompression::small)
    return 2 * pixels + png_encoder_bytes(sheet.width, sheet.height, 4,
                                          png_encoding_for(PngCompression::small, 4));
  return pixels + png_bands_bytes(sheet.width, sheet.height, 4, 1, threads);
}

// Draws the sheets a few at a time (each holds its pixels while it is encoded), as many at once
// as half the packing's bytes hold (one at least), and puts them in place in order; false with
// the failure line in `report`.
bool write_sheets(FrameStore& store, const AtlasPlan& plan, const std::string& stem,
                  const AtlasOptions& options, Report* report, int* error) {
  const size_t most = std::clamp<size_t>(std::min(options.jobs, options.readers), 1, kSheetsAtOnce);
  const unsigned most_threads = std::max(1u, options.jobs);
  for (size_t first = 0, batch = 0; first < plan.sheets.size(); first += batch) {
    uint64_t bytes = 0;
    for (batch = 0; batch < most && first + batch < plan.sheets.size(); ++batch) {
      bytes += sheet_bytes(plan.sheets[first + batch], options, most_threads);
      if (batch > 0 && bytes > options.packing_bytes / 2)
        break;
    }
    std::vector<DrawnSheet> drawn(batch);
    // The jobs are shared out between the sheets drawn at once.
    const unsigned threads =
        static_cast<unsigned>(std::max<size_t>(1, std::max(1u, options.jobs) / drawn.size()));
    run_at_once(drawn.size(), [&](size_t i) {
      draw_sheet(store, plan, first + i, stem, options, threads, &drawn[i]);
    });
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (!commit_sheet(store, plan, first + i, stem, &drawn[i], report, error))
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

// Makes the sheets' folder, every level of it inside the output folder (never through a link
// that leads out); false with the line saying why one cannot be made (a read-only output
// folder, say) in `report`.
bool make_sheet_folder(const std::string& stem, Report* report, int* error) {
  std::string folder = path_directory(stem);
  // Without the separator that ends it.
  if (!folder.empty())
    folder.pop_back();
  const size_t first = std::string(kOutputFolder).size() + 1;
  for (size_t i = first; i <= folder.size();
       i += i < folder.size() ? character_bytes(folder, i) : 1) {
    if (i < folder.size() && folder[i] != '/' && folder[i] != '\\')
      continue;
    if (i == first)
      continue;
    const std::string level = folder.substr(0, i);
    ConfinedPath where;
    int found = resolve_confined_path(level, kOutputFolder, &where);
    if (found == 0 && mkdirat(where.folder.get(), where.name.c_str(), 0777) != 0 && errno != EEXIST)
      found = errno;
    if (found == 0)
      continue;
    *error = found;
    report->fail(Stream::err,
                 found == EXDEV
                     ? output_failure_line(level, {OutputFault::outside, found}, kOutputFolder)
                     : format_string("Could not make %s (%s)\n", level.c_str(), strerror(found)));
    return false;
  }
  return true;
}

}  // namespace

std::string atlas_stem(const LookIds& look) {
  return std::string(kOutputFolder) + "/" + kAtlasFolder + "/" + look.character_id + "+" +
         look.size_id + "+" + look.pose_id;
}

bool write_pose_atlas(const std::string& stem, std::vector<AtlasPicture> pictures,
                      const AtlasOptions& options, Report* report, int* error) {
  int ignored = 0;
  if (error == nullptr)
    error = &ignored;
  if (pictures.empty()) {
    remove_old_sheets(stem, 1);
    return true;
  }
  FrameStore store(std::move(pictures), options.packing_bytes);
  if (!store.read_all(std::min(options.jobs, options.readers), report))
    return false;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const StoredFrame& stored : store.stored())
    sizes.emplace_back(stored.frame.trim.w, stored.frame.trim.h);
  const AtlasPlan plan = plan_atlas(sizes, options.size);
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!plan.sheets[plan.places[i].sheet].alone)
      continue;
    report->note(Stream::err,
                 format_string("%s: warning: the picture is %ux%u, larger than the atlas size "
                               "%u: it gets a sheet of its own\n",
                               store.frames()[store.stored()[i].first].picture->output_name.c_str(),
                               sizes[i].first, sizes[i].second, options.size));
  }
  if (!make_sheet_folder(stem, report, error))
    return false;
  if (!write_sheets(store, plan, stem, options, report, error))
    return false;
  remove_old_sheets(stem, plan.sheets.size() + 1);
  return true;
}

void PoseAtlases::take(const Committed& committed, Report* report) {
  look_ = committed.combination->ids;
  const CombinationPlan& plan = *committed.plan;
  if (plan.stays_in_output_folder) {
    AtlasPicture picture;
    picture.output_name = plan.output_name;
    bool usable = false;
    if (committed.fate == Fate::written) {
      picture.left = committed.rendered->layout.left;
      picture.top = committed.rendered->layout.top;
      picture.frame = committed.rendered->atlas_frame;
      picture.stamp = file_stamp_of(plan.output_name);
      usable = picture.stamp.has_value();
    } else if (committed.fate == Fate::left) {
      const std::optional<std::pair<int64_t, int64_t>> place = place_(committed);
      if (place) {
        picture.left = place->first;
        picture.top = place->second;
        usable = file_stamp_of(plan.output_name).has_value();
      }
    }
    if (usable)
      pictures_.push_back(std::move(picture));
  }
  if (committed.entry->has(PlanEntry::last_of_pose))
    pack_pose(report);
}

bool PoseAtlases::finish(bool complete, Report* report) {
  (void)complete;
  (void)report;
  return ok_;
}

void PoseAtlases::pack_pose(Report* report) {
  const LookIds look = *look_;
  look_.reset();
  // Sheets that an earlier pose of the walk wrote under the same names (its ids again, or ids
  // that join to the same names) are packed again with that pose's pictures first.
  std::vector<AtlasPicture>& packed = packed_[output_key(atlas_stem(look))];
  std::vector<AtlasPicture> walked = std::move(packed);
  for (AtlasPicture& picture : pictures_)
    walked.push_back(std::move(picture));
  pictures_.clear();
  // A file written twice (under one name, or two that reach it: output_key) holds the later
  // combination's picture, which stands where the later one stands in the walk, under the
  // name of the file.
  std::vector<AtlasPicture> pictures;
  std::set<std::string> seen;
  for (size_t i = walked.size(); i-- > 0;) {
    if (seen.insert(output_key(walked[i].output_name)).second)
      pictures.push_back(std::move(walked[i]));
  }
  std::reverse(pictures.begin(), pictures.end());
  // What a later pose packs again is read back from the files.
  for (const AtlasPicture& picture : pictures)
    packed.push_back({picture.output_name, picture.left, picture.top, AtlasFrame{}, picture.stamp});
  if (!ok_)
    return;
  // On a full disk the renders ahead give back their space and the pose is packed once more,
  // its pictures read back from their files, as a run in walk order meets the disk.
  std::vector<AtlasPicture> again;
  for (const AtlasPicture& picture : pictures)
    again.push_back({picture.output_name, picture.left, picture.top, AtlasFrame{}, picture.stamp});
  Report first;
  int error = 0;
  ok_ = write_pose_atlas(atlas_stem(look), std::move(pictures), options_, &first, &error);
  if (!ok_ && (error == ENOSPC || error == EDQUOT) && room_ && room_()) {
    Report second;
    ok_ = write_pose_atlas(atlas_stem(look), std::move(again), options_, &second);
    report->append(second);
    return;
  }
  report->append(first);
}
