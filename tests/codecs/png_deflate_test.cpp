#include "codecs/png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Noise, then runs and repeats that deflate finds matches in.
Bytes data_of(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (i / 5000) % 2 == 0 ? static_cast<uint8_t>(seed >> 16)
                                   : static_cast<uint8_t>(i / 7 + (seed >> 30));
  }
  return bytes;
}

// `stream` inflated by zlib (a zlib stream, or raw deflate data primed with `dictionary`), or
// a line saying why it failed.
std::string inflate_fault(std::span<const uint8_t> stream, bool zlib, const Bytes& dictionary,
                          const Bytes& expected) {
  z_stream z{};
  if (inflateInit2(&z, zlib ? 15 : -15) != Z_OK)
    return "inflateInit2 failed";
  if (!dictionary.empty())
    inflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size()));
  Bytes out(expected.size() + 1);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  const size_t left = z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END)
    return "inflate stopped: " + std::to_string(status);
  if (left != 0)
    return std::to_string(left) + " bytes after the stream's end";
  out.resize(produced);
  return out == expected ? "" : "inflated data differs";
}

// Fed in pieces of any size (one byte, uneven, one at once), with sync flushes between some of
// them, every level makes one zlib stream of the data; from level 1 on it stays within the
// bound even on noise.
TEST(PngDeflateTest, PiecesAndFlushesMakeOneZlibStreamAtEveryLevel) {
  const Bytes data = data_of(300000, 7);
  for (int level = kMinIsalLevel; level <= kMaxIsalLevel; ++level) {
    for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4099}, size_t{1}}) {
      for (bool sync : {false, true}) {
        SCOPED_TRACE("level " + std::to_string(level) + " piece " + std::to_string(piece) +
                     (sync ? " sync" : ""));
        const size_t length = piece == 1 ? 3000 : data.size();
        const Bytes input(data.begin(), data.begin() + static_cast<ptrdiff_t>(length));
        IsalDeflate deflate;
        DeflateOutput out;
        out.reset(IsalDeflate::bound(level, length));
        deflate.begin(level, true);
        for (size_t at = 0; at < length; at += piece) {
          const size_t n = std::min(piece, length - at);
          const DeflateEnd end = at + n == length                ? DeflateEnd::finish
                                 : sync && (at / piece) % 3 == 0 ? DeflateEnd::sync
                                                                 : DeflateEnd::none;
          deflate.compress({input.data() + at, n}, end, &out);
        }
        EXPECT_EQ(inflate_fault(out.bytes(), true, {}, input), "");
        if (level > 0 && !sync) {
          EXPECT_LE(out.bytes().size(), IsalDeflate::bound(level, length));
        }
      }
    }
  }
}

// A stream kept between pictures starts over with each: a second, shorter stream after a
// first comes out whole, also when the output was reserved too small and had to grow.
TEST(PngDeflateTest, AStreamStartsOverAndItsOutputGrowsAsItMust) {
  IsalDeflate deflate;
  DeflateOutput out;
  const Bytes first = data_of(200000, 1), second = data_of(9000, 2);
  for (int level = kMinIsalLevel; level <= kMaxIsalLevel; ++level) {
    SCOPED_TRACE(level);
    out.reset(16);
    deflate.begin(level, true);
    deflate.compress(first, DeflateEnd::finish, &out);
    EXPECT_EQ(inflate_fault(out.bytes(), true, {}, first), "");
    out.reset(IsalDeflate::bound(level, second.size()));
    deflate.begin(level, true);
    deflate.compress(second, DeflateEnd::finish, &out);
    EXPECT_EQ(inflate_fault(out.bytes(), true, {}, second), "");
  }
}

// A raw stream primed with the 32 KiB before it reaches back into them: data that repeats the
// window compresses to a few bytes and inflates with the window as zlib's dictionary; a sync
// flush ends it on a byte boundary, so that bands can follow each other.
TEST(PngDeflateTest, APrimedRawStreamReachesIntoItsWindow) {
  const Bytes window = data_of(32768, 9);
  const Bytes band(window.begin() + 100, window.begin() + 20100);
  for (int level = kMinIsalLevel; level <= kMaxIsalLevel; ++level) {
    SCOPED_TRACE(level);
    for (DeflateEnd end : {DeflateEnd::sync, DeflateEnd::finish}) {
      IsalDeflate deflate;
      DeflateOutput out;
      out.reset(IsalDeflate::bound(level, band.size()));
      deflate.begin(level, false);
      deflate.prime(window);
      deflate.compress(band, end, &out);
      EXPECT_LT(out.bytes().size(), band.size() / 20);
      if (end == DeflateEnd::finish) {
        EXPECT_EQ(inflate_fault(out.bytes(), false, window, band), "");
      } else {
        // The sync flush's empty stored block closes the data.
        const std::span<const uint8_t> bytes = out.bytes();
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0xFF, 0xFF}));
      }
    }
  }
}

// A stream's bytes do not depend on where it sits in memory. ISA-L hashes the stream's address
// into its match table with a stream's first byte; on short data (a small match table) one
// address in a few dozen gave other valid bytes, so that the same picture came out two ways
// as the allocator placed the stream. Many streams alive at once sit at as many addresses;
// each compresses the same short rows, from inputs at every alignment, at every level.
TEST(PngDeflateTest, StreamsAtManyAddressesWriteTheSameBytes) {
  // Short rows of few values with repeats, each of them over a match table of 16 to 64 slots.
  std::vector<Bytes> inputs;
  for (uint32_t seed = 1; inputs.size() < 24; seed += 7919) {
    Bytes bytes(8 + inputs.size() % 24);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>((x >> 28) & 3);
    }
    inputs.push_back(bytes);
  }
  inputs.push_back(data_of(147, 3));
  constexpr size_t kStreams = 64;
  for (int level = kMinIsalLevel; level <= kMaxIsalLevel; ++level) {
    SCOPED_TRACE(level);
    std::vector<std::unique_ptr<IsalDeflate>> streams;
    std::vector<Bytes> first;
    for (size_t i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_unique<IsalDeflate>());
      for (size_t n = 0; n < inputs.size(); ++n) {
        // The input at offset i % 64 of a buffer of its own.
        Bytes buffer(64 + inputs[n].size());
        std::copy(inputs[n].begin(), inputs[n].end(), buffer.begin() + i % 64);
        DeflateOutput out;
        out.reset(IsalDeflate::bound(level, inputs[n].size()));
        streams.back()->begin(level, false);
        streams.back()->compress({buffer.data() + i % 64, inputs[n].size()}, DeflateEnd::finish,
                                 &out);
        const Bytes bytes(out.bytes().begin(), out.bytes().end());
        if (i == 0) {
          EXPECT_EQ(inflate_fault(bytes, false, {}, inputs[n]), "") << "input " << n;
          first.push_back(bytes);
        } else {
          EXPECT_EQ(bytes, first[n]) << "stream " << i << ", input " << n;
        }
      }
    }
  }
}

}  // namespace
