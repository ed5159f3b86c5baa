#pragma once

// ISA-L's igzip as the PNG encoder's fast deflate back end: one stream kept by a thread between
// pictures, fed its input in pieces, into an output buffer that grows as it must.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct isal_zstream;

/// The ISA-L levels, from the fastest.
inline constexpr int kMinIsalLevel = 0;
inline constexpr int kMaxIsalLevel = 3;

/// Compressed bytes taken from malloc, appended at the end: a buffer reserved for the whole
/// stream first and grown (its bytes kept) only if the stream outgrows it. Memory exhaustion
/// throws std::bad_alloc.
class DeflateOutput {
 public:
  /// Empties the buffer and makes room for `bytes`, keeping a block that is large enough.
  void reset(size_t bytes);
  /// Gives back the block if it holds more than `most` bytes.
  void trim(size_t most);
  /// Appends `bytes` as they are (framing around the compressed data).
  void append(std::span<const uint8_t> bytes);
  /// The bytes written so far.
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  /// The bytes reserved.
  size_t capacity() const { return capacity_; }

 private:
  friend class IsalDeflate;
  // Makes room for at least one more byte, doubling the block.
  void grow();
  struct Free {
    void operator()(uint8_t* block) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/// How a piece of input given to IsalDeflate::compress ends the data so far.
enum class DeflateEnd {
  none,    // more input follows in the same block
  sync,    // the data so far ends on a byte boundary (an empty stored block), more follows
  finish,  // the stream ends (the final block, and the Adler-32 checksum when framed)
};

/// The CRC-32 of PNG chunks (and gzip) of `bytes` after `crc`, by ISA-L (with carry-less
/// multiplication, about twice as fast as libdeflate's on this machine).
uint32_t isal_crc32(uint32_t crc, std::span<const uint8_t> bytes);

/// One ISA-L deflate stream with its level buffer. Used by one thread at a time.
///
/// ISA-L 2.30 writes a stream's first byte with a match table entry hashed from a register
/// that still holds the stream's own address, so that without history the bytes it writes
/// depend on where the stream sits in memory (one picture in a few hundred moves between two
/// valid forms with the allocator's layout). A stream therefore never starts without history:
/// its first kLeadBytes of data go out as stored blocks, and ISA-L is primed with them.
class IsalDeflate {
 public:
  /// The data at the start of an unprimed stream that is stored as it is.
  static constexpr size_t kLeadBytes = 8;

  IsalDeflate();
  ~IsalDeflate();
  IsalDeflate(const IsalDeflate&) = delete;
  IsalDeflate& operator=(const IsalDeflate&) = delete;

  /// Starts a new stream at `level` (kMinIsalLevel to kMaxIsalLevel): with zlib's framing
  /// (its header before the data, the Adler-32 checksum of the data after it), or raw deflate
  /// data when `zlib` is false.
  void begin(int level, bool zlib);
  /// Primes a raw stream, before its first piece, with the up to 32 KiB of data that come before
  /// it, which its matches may then reach back into.
  void prime(std::span<const uint8_t> window);
  /// Compresses all of `in` onto the end of `out`, ending it as `end` says. Throws
  /// std::logic_error if ISA-L refuses the stream (a level out of range), std::bad_alloc when
  /// memory runs out.
  void compress(std::span<const uint8_t> in, DeflateEnd end, DeflateOutput* out);

  /// The bytes a stream at `level` holds besides its output: its state and level buffer.
  static size_t held_bytes(int level);
  /// The compressed bytes a stream of `in_bytes` of data at `level` takes at most, framing
  /// included. From level 1 on ISA-L stores a block that would otherwise grow; level 0 codes
  /// with fixed tables, which take noise to about 1.23 times its size, and is given half as
  /// much again (an output that outgrows it grows as it must).
  static size_t bound(int level, size_t in_bytes);

 private:
  struct Free {
    void operator()(isal_zstream* stream) const;
    void operator()(uint8_t* block) const;
  };
  // Stores the start of `*in` up to kLeadBytes of the stream as one stored block, final when
  // it is all of the data and `end` finishes it; primes ISA-L once the lead is whole. Returns
  // false once the stream has ended.
  bool store_lead(std::span<const uint8_t>* in, DeflateEnd end, DeflateOutput* out);

  std::unique_ptr<isal_zstream, Free> stream_;
  std::unique_ptr<uint8_t, Free> level_buffer_;
  size_t level_buffer_bytes_ = 0;
  bool zlib_ = false;
  bool started_ = false;  // the zlib header is written
  bool history_ = false;  // ISA-L has data before its next byte (a window or the lead)
  uint32_t adler_ = 1;    // of the data so far, for zlib's framing
  uint8_t lead_[kLeadBytes] = {};
  size_t lead_size_ = 0;
};
