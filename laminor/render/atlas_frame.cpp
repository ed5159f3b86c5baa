#include "laminor/render/atlas_frame.h"

#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>

#include "codecs/byte_source.h"
#include "codecs/png_reader.h"
#include "codecs/raster.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/image_files.h"

namespace {

// The largest frame: the 4 bytes a pixel of any composite the run can write (a canvas of 3
// bytes a pixel and kMaxCanvasBytes takes a third more as a frame).
constexpr uint64_t kMaxFrameBytes = kMaxCanvasBytes / 3 * 4 + 4;

// The frames of one hash that keeping a frame compares it with.
constexpr size_t kMostCandidates = 8;

// The rows of a frame as 4-byte pixels, from a picture of 1, 3 or 4 bytes per pixel: a 4-byte
// row is read where it stands, the others are expanded into a buffer (opaque).
class FrameRows {
 public:
  FrameRows(const Image& picture, const PixelRect& rect)
      : picture_(picture),
        rect_(rect),
        stride_(row_stride(picture.width, picture.bytes_per_pixel)),
        table_(stored_colour_table(picture.palette_count, picture.palette)) {
    if (picture.bytes_per_pixel != 4)
      buffer_.resize(size_t{rect.w} * 4);
  }

  // Row `y` of the rectangle, counted from its top: rect.w pixels of 4 bytes.
  const uint8_t* row(uint32_t y) {
    const uint32_t bytes = picture_.bytes_per_pixel;
    const uint8_t* from = picture_.pixels.get() +
                          (size_t{picture_.height} - 1 - (rect_.y + y)) * stride_ +
                          size_t{rect_.x} * bytes;
    if (bytes == 4)
      return from;
    uint8_t* to = buffer_.data();
    for (uint32_t x = 0; x < rect_.w; ++x, from += bytes, to += 4) {
      if (bytes == 1) {
        const uint32_t entry = table_[*from];
        to[0] = static_cast<uint8_t>(entry), to[1] = static_cast<uint8_t>(entry >> 8);
        to[2] = static_cast<uint8_t>(entry >> 16);
      } else {
        memcpy(to, from, 3);
      }
      to[3] = 255;
    }
    return buffer_.data();
  }

 private:
  const Image& picture_;
  const PixelRect rect_;
  const size_t stride_;
  const ColourTable table_;
  std::vector<uint8_t> buffer_;
};

// The CRC-32 of the rows from the top (which libdeflate computes at memory speed) in the high
// half, the size and bytes per pixel in the low half.
uint64_t hash_rows(FrameRows& rows, uint32_t width, uint32_t height, uint32_t bytes_per_pixel) {
  uint32_t crc = 0;
  for (uint32_t y = 0; y < height; ++y)
    crc = libdeflate_crc32(crc, rows.row(y), size_t{width} * 4);
  const uint32_t shape = (width * 0x9E3779B1u) ^ (height * 0x85EBCA77u) ^ bytes_per_pixel;
  return uint64_t{crc} << 32 | shape;
}

// True when the rows are the bytes of `pixels` (a kept frame of their size).
bool rows_are(FrameRows& rows, const Image& pixels) {
  for (uint32_t y = 0; y < pixels.height; ++y) {
    const uint8_t* kept = pixels.pixels.get() + size_t{pixels.height - 1 - y} * pixels.stride;
    if (memcmp(rows.row(y), kept, size_t{pixels.width} * 4) != 0)
      return false;
  }
  return true;
}

// The kept pixels of `rect` of `picture` as a 4-byte picture of their own.
std::unique_ptr<Image> copy_rows(const Image& picture, const PixelRect& rect) {
  auto pixels = std::make_unique<Image>();
  pixels->adopt(blank_raster(rect.w, rect.h, 4));
  pixels->name = picture.name;
  FrameRows rows(picture, rect);
  for (uint32_t y = 0; y < rect.h; ++y) {
    memcpy(pixels->pixels.get() + size_t{rect.h - 1 - y} * pixels->stride, rows.row(y),
           size_t{rect.w} * 4);
  }
  return pixels;
}

// The frame of `picture` without its pixels; false with the reason when it cannot be one.
bool frame_shape(const Image& picture, AtlasFrame* frame, const char** fault) {
  const uint32_t bytes = picture.bytes_per_pixel;
  uint32_t stride = 0, size = 0;
  if (picture.width == 0 || picture.height == 0) {
    *fault = "no pixels";
    return false;
  }
  if (bytes != 1 && bytes != 3 && bytes != 4) {
    *fault = "bytes per pixel";
    return false;
  }
  if (!plan_raster(picture.width, picture.height, 4, &stride, &size, kMaxFrameBytes)) {
    *fault = "too large";
    return false;
  }
  frame->source_width = picture.width;
  frame->source_height = picture.height;
  frame->bytes_per_pixel = bytes;
  frame->trim =
      bytes == 4 ? visible_bounds(picture) : PixelRect{0, 0, picture.width, picture.height};
  FrameRows rows(picture, frame->trim);
  frame->hash = hash_rows(rows, frame->trim.w, frame->trim.h, bytes);
  return true;
}

// The colour table of a 1-byte picture read back from `file`, which the PNG reader leaves out:
// a palette PNG file's own (as the composite written had it), the grey ramp for a grey one.
void restore_colour_table(const std::string& file, Image* picture) {
  if (picture->bytes_per_pixel != 1)
    return;
  if (picture->kind == "grey PNG") {
    picture->palette = grey_colour_table();
    picture->palette_count = kColourTableEntries;
    return;
  }
  if (picture->kind != "palette PNG")
    return;
  const UniqueFd fd(open(kernel_path(file).c_str(), O_RDONLY | O_CLOEXEC));
  uint32_t entries = 0;
  ColourTable table{};
  if (fd.get() >= 0 && read_png_colour_table(ByteSource(fd.get()), &table, &entries)) {
    picture->palette = table;
    picture->palette_count = entries;
  }
}

}  // namespace

uint64_t frame_hash(const Image& pixels, uint32_t bytes_per_pixel) {
  FrameRows rows(pixels, PixelRect{0, 0, pixels.width, pixels.height});
  return hash_rows(rows, pixels.width, pixels.height, bytes_per_pixel);
}

bool make_atlas_frame(const Image& picture, AtlasFrame* frame, Report* report) {
  const char* fault = nullptr;
  if (frame_shape(picture, frame, &fault)) {
    frame->pixels = copy_rows(picture, frame->trim);
    return true;
  }
  const std::string name = picture.name;
  if (strcmp(fault, "no pixels") == 0) {
    report->fail(Stream::err, format_string("%s: a picture of no pixels cannot go into an atlas\n",
                                            name.c_str()));
  } else if (strcmp(fault, "too large") == 0) {
    report->fail(Stream::err, format_string("%s: too large for an atlas sheet\n", name.c_str()));
  } else {
    report->fail(Stream::err, format_string("%s: cannot go into an atlas (%u bytes per pixel)\n",
                                            name.c_str(), picture.bytes_per_pixel));
  }
  return false;
}

bool read_atlas_frame(const std::string& file, AtlasFrame* frame, Report* report) {
  const std::unique_ptr<Image> picture = load_image(file, report, nullptr, kReadUpToCanvasBytes);
  if (picture == nullptr)
    return false;
  picture->name = file;
  restore_colour_table(file, picture.get());
  return make_atlas_frame(*picture, frame, report);
}

bool same_atlas_pixels(const AtlasFrame& a, const AtlasFrame& b) {
  if (a.bytes_per_pixel != b.bytes_per_pixel || a.trim.w != b.trim.w || a.trim.h != b.trim.h)
    return false;
  const Image& x = *a.pixels;
  const Image& y = *b.pixels;
  return &x == &y || (x.size == y.size && memcmp(x.pixels.get(), y.pixels.get(), x.size) == 0);
}

FrameHold::FrameHold(uint64_t capacity) : state_(std::make_shared<State>(capacity)) {}

uint64_t FrameHold::held_bytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->held;
}

AtlasFrame FrameHold::keep(std::unique_ptr<Image> composite) {
  // Keeping is only a shortcut: when memory runs out the sheets read the file back, and the
  // composite, already written, does not fail.
  try {
    AtlasFrame frame;
    const char* fault = nullptr;
    if (!frame_shape(*composite, &frame, &fault))
      return AtlasFrame{};
    frame.pixels = held_like(*composite, frame);
    if (frame.pixels == nullptr)
      frame.pixels = hold(std::move(composite), frame);
    return frame.pixels != nullptr ? frame : AtlasFrame{};
  } catch (const std::bad_alloc&) {
    return AtlasFrame{};
  }
}

std::shared_ptr<const Image> FrameHold::held_like(const Image& picture,
                                                  const AtlasFrame& frame) const {
  // The frames held under its hash, taken out of the lock so that none is dropped inside it
  // (nothing is allocated there). Past kMostCandidates of one hash a frame is held again; the
  // sheets still store it once.
  std::vector<std::shared_ptr<const Image>> candidates;
  candidates.reserve(kMostCandidates);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto [begin, end] = state_->by_hash.equal_range(frame.hash);
    for (auto it = begin; it != end && candidates.size() < kMostCandidates; ++it) {
      if (it->second.bytes_per_pixel != frame.bytes_per_pixel)
        continue;
      if (std::shared_ptr<const Image> held = it->second.shared.lock())
        candidates.push_back(std::move(held));
    }
  }
  FrameRows rows(picture, frame.trim);
  for (std::shared_ptr<const Image>& held : candidates) {
    if (held->width == frame.trim.w && held->height == frame.trim.h && rows_are(rows, *held))
      return std::move(held);
  }
  return nullptr;
}

std::shared_ptr<const Image> FrameHold::hold(std::unique_ptr<Image> composite,
                                             const AtlasFrame& frame) {
  const PixelRect rect = frame.trim;
  const uint64_t bytes = uint64_t{rect.w} * rect.h * 4;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (bytes > state_->capacity - state_->held)
      return nullptr;
    state_->held += bytes;
  }
  // A 4-byte composite that is all frame is held as it is; any other is copied.
  const Image& picture = *composite;
  const bool whole = picture.bytes_per_pixel == 4 && rect.w == picture.width &&
                     rect.h == picture.height && picture.stride == size_t{rect.w} * 4 &&
                     picture.size == bytes;
  std::unique_ptr<Image> copy;
  try {
    copy = whole ? std::move(composite) : copy_rows(picture, rect);
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held -= bytes;
    throw;
  }
  const Image* kept = copy.get();
  // The last frame sharing the pixels gives their bytes back and takes them out of the index.
  const std::shared_ptr<State> state = state_;
  const uint64_t hash = frame.hash;
  std::shared_ptr<const Image> shared(copy.release(), [state, bytes, hash](const Image* pixels) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->held -= bytes;
      const auto [begin, end] = state->by_hash.equal_range(hash);
      for (auto it = begin; it != end; ++it) {
        if (it->second.pixels == pixels) {
          state->by_hash.erase(it);
          break;
        }
      }
    }
    delete pixels;
  });
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->by_hash.emplace(frame.hash, Held{frame.bytes_per_pixel, kept, shared});
  return shared;
}
