#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

/// Where a decoder's bytes come from: a file open for reading, or bytes held in memory. Every
/// reader reads through this one type, at offsets counted from the start of the picture file.
/// Reading changes nothing in the source, so one source may be read from several threads.
class ByteSource {
 public:
  /// The file open as `fd`, read from its start; the caller keeps it open and closes it.
  explicit ByteSource(int fd) : fd_(fd) {}
  /// The bytes of `data`, which the caller keeps. Implicit: bytes in memory are a source.
  ByteSource(std::span<const uint8_t> data) : data_(data) {}

  /// Copies up to `size` bytes found at `offset` into `out`: fewer only at the end of the
  /// data. Returns the number copied, or -1 with errno set when the file cannot be read.
  ssize_t read_at(uint64_t offset, uint8_t* out, size_t size) const;

 private:
  int fd_ = -1;  // -1: the bytes are `data_`
  std::span<const uint8_t> data_;
};
