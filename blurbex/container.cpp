#include "blurbex/container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/file_io.h"

namespace {

// Bytes before the first record; none of them is examined.
constexpr size_t kPreambleSize = 64;
// A record header: the 8-byte tag, the 32-bit body length and 4 unread bytes.
constexpr size_t kRecordHeaderSize = 16;
constexpr size_t kTagSize = 8;
constexpr unsigned char kHeaderTag[kTagSize + 1] = "Header  ";
constexpr unsigned char kDescriptionTag[kTagSize + 1] = "descript";
// The slice in which an input that cannot seek is read: records it skips pass through a buffer
// of this size, and the description body grows by at least this much at a time.
constexpr size_t kStreamChunk = 16384;
// The read buffer of a container file.
constexpr size_t kReadBuffer = 65536;

struct RecordHeader {
  unsigned char tag[kTagSize];
  uint32_t length;
};

RecordHeader read_record_header(ByteReader& reader) {
  RecordHeader header;
  std::memcpy(header.tag, reader.cursor(), kTagSize);
  reader.skip(kTagSize);
  header.length = reader.u32le();
  reader.skip(4);
  return header;
}

bool has_tag(const RecordHeader& header, const unsigned char (&tag)[kTagSize + 1]) {
  return std::memcmp(header.tag, tag, kTagSize) == 0;
}

// Container bytes in memory.
class MemorySource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  size_t read(unsigned char* buffer, size_t size) {
    size_t count = std::min(size, bytes_.size() - position_);
    if (count == 0)
      return 0;
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

  // False when `distance` carries the position past the end.
  bool skip(uint64_t distance) {
    if (distance > bytes_.size() - position_)
      return false;
    position_ += distance;
    return true;
  }

  std::vector<unsigned char> read_up_to(uint64_t length) {
    std::vector<unsigned char> body(std::min<uint64_t>(length, bytes_.size() - position_));
    read(body.data(), body.size());
    return body;
  }

 private:
  std::span<const unsigned char> bytes_;
  size_t position_ = 0;
};

// A container file. A regular file is skipped through by seeking, and its size bounds what is
// read; any other input (a pipe, a device) is read through, so only the bytes it delivers are
// ever held. Reads pass through a buffer: a walk over sub-records of length 0 reads 16 bytes at
// a time, which must not cost a system call each.
class FileSource {
 public:
  explicit FileSource(int fd) : fd_(fd), buffer_(kReadBuffer) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
      return;
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0)
      return;
    seekable_ = true;
    size_ = static_cast<uint64_t>(info.st_size);
    position_ = static_cast<uint64_t>(position);
  }

  size_t read(unsigned char* buffer, size_t size) {
    size_t done = take_buffered(buffer, size);
    while (done < size) {
      if (size - done >= buffer_.size())
        return done + read_input(buffer + done, size - done);
      buffered_begin_ = 0;
      buffered_end_ = read_some(buffer_.data(), buffer_.size());
      if (buffered_end_ == 0)
        break;
      done += take_buffered(buffer + done, size - done);
    }
    return done;
  }

  // False when `distance` carries the position past the end, or the input cannot be read on.
  bool skip(uint64_t distance) {
    uint64_t held = buffered_end_ - buffered_begin_;
    if (distance <= held) {
      buffered_begin_ += static_cast<size_t>(distance);
      return true;
    }
    distance -= held;
    buffered_begin_ = buffered_end_ = 0;
    if (!seekable_)
      return skip_by_reading(distance);
    if (distance > remaining())
      return false;
    uint64_t target = position_ + distance;  // At most the file size: no overflow.
    if (lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0)
      return false;
    position_ = target;
    return true;
  }

  std::vector<unsigned char> read_up_to(uint64_t length) {
    if (!seekable_)
      return read_stream_up_to(length);
    // One allocation, bounded by what the file holds.
    uint64_t held = buffered_end_ - buffered_begin_;
    std::vector<unsigned char> body(std::min(length, held + remaining()));
    body.resize(read(body.data(), body.size()));
    return body;
  }

 private:
  // Bytes of the file after its descriptor's position, the buffered ones left out.
  uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }

  size_t take_buffered(unsigned char* buffer, size_t size) {
    size_t count = std::min(size, buffered_end_ - buffered_begin_);
    if (count > 0)
      std::memcpy(buffer, buffer_.data() + buffered_begin_, count);
    buffered_begin_ += count;
    return count;
  }

  // One read of what the input holds now, at most `size` bytes; 0 at its end or on an error.
  size_t read_some(unsigned char* buffer, size_t size) {
    ssize_t count;
    do
      count = ::read(fd_, buffer, size);
    while (count < 0 && errno == EINTR);
    if (count <= 0)
      return 0;
    position_ += static_cast<uint64_t>(count);
    return static_cast<size_t>(count);
  }

  size_t read_input(unsigned char* buffer, size_t size) {
    ssize_t count = read_fully(fd_, buffer, size);
    if (count <= 0)
      return 0;
    position_ += static_cast<uint64_t>(count);
    return static_cast<size_t>(count);
  }

  bool skip_by_reading(uint64_t distance) {
    std::array<unsigned char, kStreamChunk> scratch;
    while (distance > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(distance, scratch.size()));
      size_t got = read(scratch.data(), want);
      if (got == 0)
        return false;
      distance -= got;
    }
    return true;
  }

  // Grows the body with the data as it arrives, so that it never holds much more than twice
  // what the input delivered.
  std::vector<unsigned char> read_stream_up_to(uint64_t length) {
    std::vector<unsigned char> body;
    while (body.size() < length) {
      size_t step = std::max(kStreamChunk, body.size());
      size_t want = static_cast<size_t>(std::min<uint64_t>(length - body.size(), step));
      size_t start = body.size();
      size_t grown;
      if (!checked_add(start, want, &grown))
        break;
      body.resize(grown);
      size_t got = read(body.data() + start, want);
      body.resize(start + got);
      if (got < want)
        break;
    }
    return body;
  }

  int fd_;
  bool seekable_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;  // The descriptor's position in a regular file.
  std::vector<unsigned char> buffer_;
  size_t buffered_begin_ = 0;  // The buffered bytes not yet taken: [begin, end).
  size_t buffered_end_ = 0;
};

// Reads a 16-byte record or sub-record header. False when the input ends first.
template <typename Source>
bool next_record_header(Source& source, RecordHeader* header) {
  std::array<unsigned char, kRecordHeaderSize> bytes;
  if (source.read(bytes.data(), bytes.size()) < bytes.size())
    return false;
  ByteReader reader(bytes.data(), bytes.size());
  *header = read_record_header(reader);
  return true;
}

// The walk over the sub-records of a header record whose body of `length` bytes starts at the
// source's position. Sub-record headers and the description body are read; every other body
// is skipped, so the walk holds no more than the description, whatever `length` says.
template <typename Source>
ScanResult walk_header_body(Source& source, uint64_t length) {
  ScanResult result;
  uint64_t left = length;  // Bytes of the body after the source's position.
  while (left > 0) {
    RecordHeader header;
    if (left < kRecordHeaderSize || !next_record_header(source, &header))
      return result;
    left -= kRecordHeaderSize;
    // A body reaching past the header record's body stops the walk; so does one that the
    // input does not hold completely.
    if (header.length > left)
      return result;
    if (has_tag(header, kDescriptionTag)) {
      if (header.length > kMaxDescriptionLength) {
        result.outcome = ScanOutcome::too_large;
        result.declared_length = header.length;
        return result;
      }
      std::vector<unsigned char> body = source.read_up_to(header.length);
      if (body.size() < header.length)
        return result;
      // The two terminating zero bytes; the length is at most kMaxDescriptionLength.
      body.resize(body.size() + 2, 0);
      result.outcome = ScanOutcome::found;
      result.description = std::move(body);
      return result;
    }
    if (!source.skip(header.length))
      return result;
    left -= header.length;
  }
  return result;
}

// The scan over top-level records. Every pass consumes a 16-byte record header and moves only
// forward, so it ends at the end of any finite input.
template <typename Source>
ScanResult scan(Source& source) {
  // A short preamble goes unnoticed: the record header read after it then comes up short.
  std::array<unsigned char, kPreambleSize> preamble;
  source.read(preamble.data(), preamble.size());

  for (;;) {
    RecordHeader header;
    if (!next_record_header(source, &header))
      return ScanResult{};
    if (has_tag(header, kHeaderTag))
      return walk_header_body(source, header.length);
    // The full unsigned length: a length of 2^31 or more moves forward too, and past the end
    // of the input it ends the scan.
    if (!source.skip(header.length))
      return ScanResult{};
  }
}

}  // namespace

ScanResult find_description(const unsigned char* body, size_t length) {
  MemorySource source(std::span<const unsigned char>(body, length));
  return walk_header_body(source, length);
}

ScanResult scan_container(int fd) {
  FileSource source(fd);
  return scan(source);
}

ScanResult scan_container(std::span<const unsigned char> bytes) {
  MemorySource source(bytes);
  return scan(source);
}
