#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/report.h"
#include "image/image.h"
#include "laminor/render/atlas_frame.h"
#include "laminor/render/trim.h"

/// What identifies a file as the one a run put in place: its size, modification time and inode.
struct FileStamp {
  uint64_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the regular file at `path` as it is now; none when it is no regular file.
std::optional<FileStamp> file_stamp_of(const std::string& path);

/// A written composite to pack: its output name and the layer-space position of its top-left
/// pixel (so the origin, where the hot-spots land, is its pixel (-left, -top)).
struct AtlasPicture {
  std::string output_name;
  int64_t left = 0;
  int64_t top = 0;
  /// Its frame as the run wrote it, when the frame's pixels are held in memory; otherwise the
  /// file is read back.
  AtlasFrame frame;
  /// The file as the run put it in place, when it wrote it: a file that is another one when its
  /// pose is packed (replaced since) is left out of the sheets, with a warning, whether or not
  /// its frame is held, so that the sheets never depend on the memory they were given.
  std::optional<FileStamp> stamp;
};

/// One picture of the pose as it goes into a sheet.
struct Frame {
  const AtlasPicture* picture = nullptr;
  uint32_t source_width = 0, source_height = 0;
  PixelRect trim;
  size_t stored = 0;  // the stored frame whose rectangle it uses
};

/// One stored frame: the first picture that has its pixels, which every identical one shares.
struct StoredFrame {
  size_t first = 0;  // the frame it was read from
  AtlasFrame frame;  // its pixels null once dropped or drawn
};

/// The frames of a pose, read and stored once per distinct picture.
class FrameStore {
 public:
  /// The most bytes reading frames back holds by default (see the constructor).
  static constexpr uint64_t kDefaultReadBytes = uint64_t{512} << 20;

  /// Reading frames back holds at most `read_bytes`: half for the frames read from files that
  /// it keeps for the sheets (past them a frame is read again when its sheet is drawn), half
  /// for the pictures being read ahead (counted from their files' headers at 8 bytes a pixel,
  /// the decoded picture and its frame; one past that is read alone).
  explicit FrameStore(std::vector<AtlasPicture> pictures, uint64_t read_bytes = kDefaultReadBytes)
      : pictures_(std::move(pictures)), read_bytes_(read_bytes) {}

  /// Takes the frames the run held and reads the others on `jobs` threads (the calling thread
  /// alone for 1), at most two per thread ahead of the one being stored and within the bytes
  /// it reads ahead, and stores them in walk order, so that which frame a duplicate aliases
  /// never depends on timing. False with the failure line in `report`; what reading threw is
  /// raised here.
  bool read_all(unsigned jobs, Report* report);

  /// The pixels of a stored frame, read again when they were dropped; they go from the store.
  /// Null with the failure line in `report`. Calls for distinct frames may run at once.
  std::shared_ptr<const Image> take_pixels(size_t index, Report* report);

  /// Every picture's frame in walk order, and the distinct frames they use.
  const std::vector<Frame>& frames() const { return frames_; }
  const std::vector<StoredFrame>& stored() const { return stored_; }

  /// One picture as reading it gave it.
  struct ReadPicture;

 private:
  bool take_read(size_t i, ReadPicture* read, Report* report);
  bool store(size_t i, ReadPicture* read, Report* report);
  std::optional<size_t> find_stored(const AtlasFrame& frame, Report* report);
  size_t add_stored(AtlasFrame frame, bool from_file);

  std::vector<AtlasPicture> pictures_;
  std::vector<Frame> frames_;
  std::vector<StoredFrame> stored_;
  std::unordered_multimap<uint64_t, size_t> by_hash_;
  const uint64_t read_bytes_;
  uint64_t kept_bytes_ = 0;
};

/// The bytes that reading the composite `path` back holds at most: its decoded picture and its
/// frame, 8 bytes a pixel of the size its header declares (BMP or PNG); `unknown` when the file
/// cannot be read or is of another type.
uint64_t frame_read_bytes(const std::string& path, uint64_t unknown);
