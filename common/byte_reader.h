#pragma once

#include <cstddef>
#include <cstdint>

/// A bounded little-endian reader over a byte span. Callers check has() before reading; a read
/// past the end is the backstop: it reads nothing, yields 0 and marks the reader overrun.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  /// True when at least n more bytes can be read.
  bool has(size_t n) const { return n <= size_ - pos_; }
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  bool overrun() const { return overrun_; }
  /// The next unread byte (valid while has(1)).
  const unsigned char* cursor() const { return data_ + pos_; }

  uint8_t u8();
  uint16_t u16le();
  uint32_t u32le();
  int32_t s32le() { return static_cast<int32_t>(u32le()); }
  /// Moves past n bytes; past the end it moves to the end and marks the reader overrun.
  void skip(size_t n);
  /// A reader over the next n bytes, which this reader moves past; an empty, overrun reader
  /// when fewer remain.
  ByteReader sub(size_t n);

 private:
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool overrun_ = false;
};
