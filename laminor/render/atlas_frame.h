#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/report.h"
#include "image/image.h"
#include "laminor/render/trim.h"

/// A written composite as it goes into a sprite sheet: the rectangle of it that the sheet keeps
/// and those pixels as 4 bytes per pixel (blue, green, red, alpha; rows bottom-up). Two frames
/// are identical when they have the same width, height, bytes per pixel and bytes.
struct AtlasFrame {
  /// The composite's size.
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  /// Its pixels with alpha above 0 (a 3-byte or colour-table composite is opaque, so all of
  /// it).
  PixelRect trim;
  /// The composite's bytes per pixel.
  uint32_t bytes_per_pixel = 0;
  /// The hash of the kept pixels, their size and the bytes per pixel (frame_hash).
  uint64_t hash = 0;
  /// The kept pixels, trim.w by trim.h, shared by identical frames; null when they are not in
  /// memory (the composite's file is read again for them).
  std::shared_ptr<const Image> pixels;
};

/// The 64-bit hash that finds identical frames: the CRC-32 of the rows of 4-byte pixels from the
/// top, with the width, height and bytes per pixel. Equal for equal frames; a byte comparison
/// tells frames of one hash apart.
uint64_t frame_hash(const Image& pixels, uint32_t bytes_per_pixel);

/// The frame of `picture` (a composite as written, or read back from its file) with its pixels
/// copied. False with the failure line naming the picture in `report` when it has no pixels,
/// is too large for a sheet, or has bytes per pixel other than 1, 3 or 4.
bool make_atlas_frame(const Image& picture, AtlasFrame* frame, Report* report);

/// Reads the composite written as `file` back and makes its frame (make_atlas_frame); a palette
/// PNG file's colours are its own colour table. False with the failure line in `report`.
bool read_atlas_frame(const std::string& file, AtlasFrame* frame, Report* report);

/// True when the frames' pixels are identical (their bytes per pixel included); both must be in
/// memory.
bool same_atlas_pixels(const AtlasFrame& a, const AtlasFrame& b);

/// The frames of the composites a run has written and not yet packed, kept in memory so that
/// the sheets need not read the files again: at most `capacity` bytes of pixels at once, and
/// identical frames once. A frame's bytes are given back when the last frame sharing them goes.
/// Safe to use from several threads at once; frames may outlive it.
class FrameHold {
 public:
  explicit FrameHold(uint64_t capacity);
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;

  /// The frame of `composite`, a composite as written: its pixels those of an identical frame
  /// held, or its own when they fit beside the frames held (the composite itself when it is all
  /// frame at 4 bytes per pixel, otherwise a copy). Null pixels when they do not fit, memory
  /// runs out, or it cannot be a frame (reading the file back then names the fault).
  AtlasFrame keep(std::unique_ptr<Image> composite);

  /// The bytes of pixels held now.
  uint64_t held_bytes() const;

 private:
  // The pixels of a frame held that are those of `frame` of `picture`, or null.
  std::shared_ptr<const Image> held_like(const Image& picture, const AtlasFrame& frame) const;
  // Holds the pixels of `frame` of `composite` when they fit; null otherwise.
  std::shared_ptr<const Image> hold(std::unique_ptr<Image> composite, const AtlasFrame& frame);

  struct Held {
    uint32_t bytes_per_pixel;
    const Image* pixels;
    std::weak_ptr<const Image> shared;
  };
  struct State {
    explicit State(uint64_t capacity) : capacity(capacity) {}
    const uint64_t capacity;
    mutable std::mutex mutex;  // guards everything below
    uint64_t held = 0;
    std::multimap<uint64_t, Held> by_hash;
  };
  std::shared_ptr<State> state_;
};
