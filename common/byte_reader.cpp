/*
 * Out-of-line reads of a bounds-checked cursor: each one tests has() first, and one that does not
 * fit moves the position to the end, so that later reads of one or more bytes fail as well.
 */
#include "common/byte_reader.h"

uint8_t ByteReader::u8() {
  if (!has(1)) {
    overrun_ = true;
    pos_ = size_;
    return 0;
  }
  return data_[pos_++];
}

uint16_t ByteReader::u16le() {
  if (!has(2)) {
    overrun_ = true;
    pos_ = size_;
    return 0;
  }
  uint16_t value = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return value;
}

uint32_t ByteReader::u32le() {
  if (!has(4)) {
    overrun_ = true;
    pos_ = size_;
    return 0;
  }
  // The casts keep the top byte's shift out of signed int, where 0x80 << 24 does not fit.
  uint32_t value = static_cast<uint32_t>(data_[pos_]) |
                   (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
                   (static_cast<uint32_t>(data_[pos_ + 2]) << 16) |
                   (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
  pos_ += 4;
  return value;
}

void ByteReader::skip(size_t n) {
  if (!has(n)) {
    overrun_ = true;
    pos_ = size_;
    return;
  }
  pos_ += n;
}

ByteReader ByteReader::sub(size_t n) {
  if (!has(n)) {
    overrun_ = true;
    pos_ = size_;
    ByteReader empty(data_ + size_, 0);
    empty.overrun_ = true;
    return empty;
  }
  ByteReader part(data_ + pos_, n);
  pos_ += n;
  return part;
}
