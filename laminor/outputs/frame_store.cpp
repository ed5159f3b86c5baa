#include "laminor/outputs/frame_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "general/thread_starter.h"

// One picture read back on a thread of its own: its frame, what reading it printed, or what
// it threw.
struct FrameStore::ReadPicture {
  AtlasFrame frame;
  // The frame's pixels were read from its file, not held by the run.
  bool from_file = false;
  // The file is no longer the one the run wrote: the picture is left out.
  bool left_out = false;
  Report report;
  std::exception_ptr error;
};

namespace {

using ReadPicture = FrameStore::ReadPicture;

// The frame of `picture`: the one the run held, or read back from its file.
void read_picture(const AtlasPicture& picture, ReadPicture* read) {
  try {
    if (picture.stamp && file_stamp_of(picture.output_name) != picture.stamp) {
      read->left_out = true;
      read->report.note(Stream::err,
                        format_string("%s: warning: the picture changed after this run wrote it; "
                                      "it is left out of the sheets\n",
                                      picture.output_name.c_str()));
      return;
    }
    if (picture.frame.pixels != nullptr) {
      read->frame = picture.frame;
      return;
    }
    read->from_file = true;
    if (!read_atlas_frame(picture.output_name, &read->frame, &read->report))
      read->frame.pixels = nullptr;
  } catch (...) {
    read->error = std::current_exception();
  }
}

// Reads pictures on worker threads, each taking the next not yet read, at most `window`
// ahead of the first not yet taken. Stops (and waits for the workers) when it ends.
class ReadAhead {
 public:
  // At most `window` pictures ahead, and pictures of at most `capacity` bytes (`bytes`, one
  // each) read and not yet taken, but for one alone.
  ReadAhead(const std::vector<AtlasPicture>& pictures, size_t workers, size_t window,
            std::vector<uint64_t> bytes, uint64_t capacity)
      : pictures_(pictures),
        read_(pictures.size()),
        done_(pictures.size(), false),
        window_(window),
        bytes_(std::move(bytes)),
        capacity_(capacity) {
    threads_.start(workers, [this] { work(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    threads_.join();
  }

  // Picture `i`, once read: here, when no worker has taken it (fewer started than asked for,
  // or none), so that every picture is read however many the system starts.
  ReadPicture* wait(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_ == i) {
      held_ += bytes_[next_++];
      lock.unlock();
      read_picture(pictures_[i], &read_[i]);
      lock.lock();
      done_[i] = true;
      return &read_[i];
    }
    changed_.wait(lock, [&] { return bool(done_[i]); });
    return &read_[i];
  }

  // Picture `i` is taken: its pixels go, and the workers may read further.
  void taken(size_t i) {
    read_[i].frame.pixels.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = i + 1;
      held_ -= bytes_[i];
    }
    changed_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Claimed in walk order with their bytes: one that does not fit waits for those before
        // it to be taken, and is read alone when nothing else is held.
        changed_.wait(lock, [&] {
          return stopping_ || next_ >= read_.size() ||
                 (next_ < taken_ + window_ && (held_ == 0 || held_ + bytes_[next_] <= capacity_));
        });
        if (stopping_ || next_ >= read_.size())
          return;
        i = next_++;
        held_ += bytes_[i];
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
  std::mutex mutex_;               // guards done_, next_, taken_, held_ and stopping_
  std::condition_variable changed_;
  std::vector<bool> done_;
  size_t next_ = 0, taken_ = 0;
  const size_t window_;
  const std::vector<uint64_t> bytes_;
  const uint64_t capacity_;
  uint64_t held_ = 0;
  bool stopping_ = false;
  StartedThreads threads_;
};

}  // namespace

uint64_t frame_read_bytes(const std::string& path, uint64_t unknown) {
  const UniqueFd file(open_path(path, O_RDONLY));
  uint8_t head[26] = {};
  if (!file.valid() || pread(file.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return unknown;
  const auto le32 = [&head](size_t at) {
    return static_cast<int32_t>(uint32_t{head[at]} | uint32_t{head[at + 1]} << 8 |
                                uint32_t{head[at + 2]} << 16 | uint32_t{head[at + 3]} << 24);
  };
  const auto be32 = [&head](size_t at) {
    return uint32_t{head[at]} << 24 | uint32_t{head[at + 1]} << 16 | uint32_t{head[at + 2]} << 8 |
           uint32_t{head[at + 3]};
  };
  uint64_t width = 0, height = 0;
  if (head[0] == 'B' && head[1] == 'M') {
    width = static_cast<uint64_t>(std::abs(int64_t{le32(18)}));
    height = static_cast<uint64_t>(std::abs(int64_t{le32(22)}));
  } else if (memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 && memcmp(head + 12, "IHDR", 4) == 0) {
    width = be32(16);
    height = be32(20);
  } else {
    return unknown;
  }
  // Sides of up to 2^31 each: the product fits, eight times it may not.
  const uint64_t pixels = width * height;
  return pixels > UINT64_MAX / 8 ? UINT64_MAX : pixels * 8;
}

std::optional<FileStamp> file_stamp_of(const std::string& path) {
  struct stat info;
  if (stat_path(path, &info, false) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return FileStamp{static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                   static_cast<uint64_t>(info.st_ino)};
}

bool FrameStore::read_all(unsigned jobs, Report* report) {
  const size_t count = pictures_.size();
  size_t to_read = 0;
  for (const AtlasPicture& picture : pictures_)
    to_read += picture.frame.pixels == nullptr ? 1 : 0;
  const size_t workers = std::min<size_t>(std::max(1u, jobs), to_read);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) {
      ReadPicture read;
      read_picture(pictures_[i], &read);
      if (!take_read(i, &read, report))
        return false;
    }
    return true;
  }
  // Only the pictures read from their files hold bytes while read ahead.
  std::vector<uint64_t> bytes(count, 0);
  for (size_t i = 0; i < count; ++i) {
    if (pictures_[i].frame.pixels == nullptr)
      bytes[i] = frame_read_bytes(pictures_[i].output_name, read_bytes_ / 2);
  }
  ReadAhead ahead(pictures_, workers, 2 * workers, std::move(bytes), read_bytes_ / 2);
  for (size_t i = 0; i < count; ++i) {
    if (!take_read(i, ahead.wait(i), report))
      return false;
    ahead.taken(i);
  }
  return true;
}

std::shared_ptr<const Image> FrameStore::take_pixels(size_t index, Report* report) {
  StoredFrame& stored = stored_[index];
  if (stored.frame.pixels != nullptr)
    return std::move(stored.frame.pixels);
  AtlasFrame again;
  if (!read_atlas_frame(frames_[stored.first].picture->output_name, &again, report))
    return nullptr;
  return again.pixels;
}

bool FrameStore::take_read(size_t i, ReadPicture* read, Report* report) {
  if (read->error)
    std::rethrow_exception(read->error);
  report->append(read->report);
  // The store holds the pixels from here on.
  pictures_[i].frame.pixels.reset();
  if (read->left_out)
    return true;
  return read->frame.pixels != nullptr && store(i, read, report);
}

bool FrameStore::store(size_t i, ReadPicture* read, Report* report) {
  const std::optional<size_t> match = find_stored(read->frame, report);
  if (report->failed)
    return false;
  Frame frame;
  frame.picture = &pictures_[i];
  frame.source_width = read->frame.source_width;
  frame.source_height = read->frame.source_height;
  frame.trim = read->frame.trim;
  frame.stored = match ? *match : add_stored(std::move(read->frame), read->from_file);
  frames_.push_back(frame);
  return true;
}

std::optional<size_t> FrameStore::find_stored(const AtlasFrame& frame, Report* report) {
  const auto [begin, end] = by_hash_.equal_range(frame.hash);
  for (auto it = begin; it != end; ++it) {
    StoredFrame& stored = stored_[it->second];
    if (stored.frame.pixels != nullptr) {
      if (same_atlas_pixels(stored.frame, frame))
        return it->second;
      continue;
    }
    AtlasFrame again = stored.frame;
    again.pixels = take_pixels(it->second, report);
    if (again.pixels == nullptr)
      return std::nullopt;
    if (same_atlas_pixels(again, frame))
      return it->second;
  }
  return std::nullopt;
}

size_t FrameStore::add_stored(AtlasFrame frame, bool from_file) {
  StoredFrame stored;
  stored.first = frames_.size();
  if (from_file) {
    kept_bytes_ += frame.pixels->size;
    if (kept_bytes_ > read_bytes_ / 2)
      frame.pixels = nullptr;
  }
  stored.frame = std::move(frame);
  by_hash_.emplace(stored.frame.hash, stored_.size());
  stored_.push_back(std::move(stored));
  return stored_.size() - 1;
}
