/*
 * Copies bytes from memory when the descriptor is negative, and otherwise hands the read to the
 * file helper.
 */
#include "codecs/byte_source.h"

#include <algorithm>
#include <cstring>

#include "common/file_io.h"

ssize_t ByteSource::read_at(uint64_t offset, uint8_t* out, size_t size) const {
  if (fd_ < 0) {
    // Keeps the subtraction below from wrapping: of 10 bytes, offset 8 leaves 2 and offset 10
    // gives 0.
    if (offset >= data_.size())
      return 0;
    const size_t count = std::min<size_t>(size, data_.size() - static_cast<size_t>(offset));
    memcpy(out, data_.data() + offset, count);
    return static_cast<ssize_t>(count);
  }
  return read_fully_at(fd_, out, size, offset);
}
