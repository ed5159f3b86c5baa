#include "codecs/png_encoder.h"

#include <malloc.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/png_round_trip.h"
#include "common/thread_limit.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LAMINOR_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LAMINOR_SANITIZER_ALLOCATOR 1
#endif
#ifdef LAMINOR_SANITIZER_ALLOCATOR
// The sanitizers' allocator, which counts what it hands out (its header is clang's alone).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The bytes malloc has handed out and not yet taken back, as the allocator in use counts them.
uint64_t allocated_bytes() {
#ifdef LAMINOR_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

using Bytes = std::vector<uint8_t>;

constexpr PngRowFilter kFilters[] = {
    PngRowFilter::none,  PngRowFilter::sub,      PngRowFilter::up,      PngRowFilter::average,
    PngRowFilter::paeth, PngRowFilter::adaptive, PngRowFilter::sampled, PngRowFilter::best,
};

std::string name_of(const PngEncoding& e) {
  static const char* const kDeflaters[] = {"libdeflate", "isal", "zlib", "zlib-rle"};
  return std::string(kDeflaters[static_cast<int>(e.deflater)]) + " level " +
         std::to_string(e.level) + " filter " + std::to_string(static_cast<int>(e.filter));
}

// Every deflater at every level it has.
std::vector<PngEncoding> every_level(PngRowFilter filter) {
  std::vector<PngEncoding> encodings;
  for (int level = 0; level <= 12; ++level)
    encodings.push_back({PngDeflater::libdeflate, level, filter});
  for (int level = 0; level <= 3; ++level)
    encodings.push_back({PngDeflater::isal, level, filter});
  for (int level = 0; level <= 9; ++level)
    encodings.push_back({PngDeflater::zlib, level, filter});
  for (int level = 1; level <= 9; ++level)
    encodings.push_back({PngDeflater::zlib_rle, level, filter});
  return encodings;
}

// A picture whose rows favour different filters: noise, horizontal ramps, columns that repeat
// the row above, and smooth two-way shading; the padding after each row is noise too, which
// must never reach the file.
struct TestPicture {
  Bytes pixels;
  PngRaster raster;
};

TestPicture picture(uint32_t width, uint32_t height, uint32_t bytes_per_pixel, uint32_t seed) {
  TestPicture p;
  const size_t stride = (size_t{width} * bytes_per_pixel + 3) & ~size_t{3};
  p.pixels.resize(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < stride; ++i) {
      seed = seed * 1103515245u + 12345u;
      const uint8_t noise = static_cast<uint8_t>(seed >> 16);
      const size_t x = i / bytes_per_pixel, c = i % bytes_per_pixel;
      uint8_t value = noise;
      if (i < size_t{width} * bytes_per_pixel) {
        switch ((y / 3) % 4) {
          case 1:  // ramps
            value = static_cast<uint8_t>(x * (c + 1) + y);
            break;
          case 2:  // the same as the row above
            value = static_cast<uint8_t>(x * 7 + c);
            break;
          case 3:  // shading with a little grain
            value = static_cast<uint8_t>(x * 2 + y * 3 + c * 40 + (noise & 3));
            break;
          default:
            break;
        }
      }
      p.pixels[size_t{y} * stride + i] = value;
    }
  }
  PngRaster& r = p.raster;
  r.pixels = p.pixels.data();
  r.width = width;
  r.height = height;
  r.bytes_per_pixel = bytes_per_pixel;
  r.stride = stride;
  if (bytes_per_pixel == 1) {
    r.palette_entries = 256;
    for (uint32_t i = 0; i < 3 * 256; ++i)
      r.palette[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return p;
}

// Every filter and every level of every deflater, on pictures of each pixel size.
TEST(PngEncoderTest, EveryFilterAndLevelDecodesToTheRaster) {
  for (uint32_t bytes_per_pixel : {1u, 3u, 4u}) {
    const TestPicture p = picture(13, 14, bytes_per_pixel, 5 + bytes_per_pixel);
    for (PngRowFilter filter : kFilters) {
      for (const PngEncoding& encoding : every_level(filter)) {
        SCOPED_TRACE(std::to_string(bytes_per_pixel) + " bytes, " + name_of(encoding));
        EXPECT_EQ(png_round_trip_fault(p.raster, encoding), "");
      }
    }
  }
}

// Widths 1 to 17 and heights 1 to 3 and 13 put every row length against the filters' look at
// the pixel to the left, and every padding of the raster's rows.
TEST(PngEncoderTest, EveryWidthDecodesToTheRaster) {
  const PngEncoding kEncodings[] = {
      {PngDeflater::libdeflate, 1, PngRowFilter::none},
      {PngDeflater::isal, 1, PngRowFilter::none},
      {PngDeflater::zlib_rle, 1, PngRowFilter::none},
  };
  for (uint32_t bytes_per_pixel : {1u, 3u, 4u}) {
    for (uint32_t width = 1; width <= 17; ++width) {
      for (uint32_t height : {1u, 2u, 3u, 13u}) {
        const TestPicture p = picture(width, height, bytes_per_pixel, width * 31 + height);
        for (PngRowFilter filter : kFilters) {
          for (PngEncoding encoding : kEncodings) {
            encoding.filter = filter;
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + "x" +
                         std::to_string(bytes_per_pixel) + ", " + name_of(encoding));
            EXPECT_EQ(png_round_trip_fault(p.raster, encoding), "");
          }
        }
      }
    }
  }
}

// A colour table of fewer than 256 entries is stored with just those entries.
TEST(PngEncoderTest, ShortColourTablesAreStoredAsGiven) {
  for (uint32_t entries : {1u, 2u, 17u, 255u}) {
    TestPicture p = picture(9, 4, 1, entries);
    for (uint8_t& index : p.pixels)
      index = static_cast<uint8_t>(index % entries);
    p.raster.palette_entries = entries;
    SCOPED_TRACE(entries);
    EXPECT_EQ(png_round_trip_fault(p.raster, png_encoding_for(PngCompression::fast, 1)), "");
    EXPECT_EQ(png_round_trip_fault(p.raster, png_encoding_for(PngCompression::small, 1)), "");
  }
}

// A picture larger than the buffers a thread keeps between pictures, then a small one: the
// large one's buffers are given back in between and the small one still comes out right.
TEST(PngEncoderTest, APictureLargerThanTheKeptBuffersRoundTrips) {
  const TestPicture large = picture(3001, 3000, 4, 99);  // 36 MB, over the 32 MiB kept
  const TestPicture small = picture(17, 5, 3, 7);
  EXPECT_EQ(png_round_trip_fault(large.raster, png_encoding_for(PngCompression::fast, 4)), "");
  EXPECT_EQ(png_round_trip_fault(small.raster, png_encoding_for(PngCompression::small, 3)), "");
  const PngEncoding zlib{PngDeflater::zlib_rle, 1, PngRowFilter::up};
  EXPECT_EQ(png_round_trip_fault(large.raster, zlib), "");
  EXPECT_EQ(png_round_trip_fault(small.raster, png_encoding_for(PngCompression::fast, 3)), "");
}

// ISA-L takes the filtered rows in pieces of whole rows as they are made: pictures of many
// pieces, of rows longer than a piece (at least one row goes in each), of one row, and of noise
// that level 0 codes into more bytes than its output buffer first holds, at every level.
TEST(PngEncoderTest, RowsFedToIsalInPiecesDecodeToTheRaster) {
  struct Case {
    uint32_t width, height, bytes_per_pixel;
  };
  const Case kCases[] = {{1100, 900, 4}, {100000, 3, 3}, {70000, 1, 4}, {513, 1200, 1}};
  for (const Case& c : kCases) {
    const TestPicture p = picture(c.width, c.height, c.bytes_per_pixel, c.width ^ c.height);
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                   std::to_string(c.bytes_per_pixel) + " level " + std::to_string(level));
      EXPECT_EQ(png_round_trip_fault(p.raster, {PngDeflater::isal, level, PngRowFilter::up}), "");
    }
  }
  TestPicture noise = picture(600, 400, 4, 5);
  uint32_t seed = 3;
  for (uint8_t& byte : noise.pixels)
    byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  for (int level = 0; level <= 3; ++level)
    EXPECT_EQ(png_round_trip_fault(noise.raster, {PngDeflater::isal, level, PngRowFilter::none}),
              "")
        << "level " << level;
}

// Flat colours: where most rows repeat the row above, the fast encoding writes libdeflate's
// level 1 stream (ISA-L takes two thirds more bytes there), unless that stream outgrows the
// buffer it has (noise rows between the repeats), when ISA-L writes the picture as it writes
// others; every file decodes to the raster.
TEST(PngEncoderTest, FlatColoursGoToLibdeflateWhileTheirStreamFitsItsBuffer) {
  struct Case {
    const char* name;
    uint32_t width, height, bytes_per_pixel;
    uint32_t noise_every;  // a row of noise every this many rows (0: none), the rest repeat
    bool shaded;           // the picture of the other tests, not flat
    bool libdeflate;       // the stream is libdeflate's
  };
  const Case kCases[] = {
      {"flat blocks", 900, 700, 4, 0, false, true},
      {"flat colour indices", 600, 500, 1, 0, false, true},
      {"flat, small", 70, 9, 3, 0, false, true},
      {"repeats with noise rows", 2000, 2000, 4, 8, false, false},
      {"shaded", 900, 700, 4, 0, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestPicture p = picture(c.width, c.height, c.bytes_per_pixel, 21);
    const size_t row_bytes = size_t{c.width} * c.bytes_per_pixel;
    uint32_t seed = 5;
    for (uint32_t y = 0; y < c.height && !c.shaded; ++y) {
      uint8_t* row = p.pixels.data() + size_t{y} * p.raster.stride;
      for (size_t i = 0; i < row_bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        const bool noise = c.noise_every > 0 && y % c.noise_every == 0;
        // Blocks of one colour, 40 pixels wide and 30 rows high.
        row[i] = noise ? static_cast<uint8_t>(seed >> 16)
                 : c.noise_every > 0 && y > 0
                     ? row[i - p.raster.stride]
                     : static_cast<uint8_t>((i / c.bytes_per_pixel / 40) * 50 + (y / 30) * 30 +
                                            i % c.bytes_per_pixel);
      }
    }
    const PngEncoding fast = png_encoding_for(PngCompression::fast, c.bytes_per_pixel);
    EXPECT_EQ(png_round_trip_fault(p.raster, fast), "");
    // One file at a time: a file's pieces point into the thread's buffers.
    const auto file = [&](const PngEncoding& encoding) {
      EncodedPng encoded;
      encode_png(p.raster, encoding, &encoded);
      return png_file_bytes(encoded);
    };
    EXPECT_EQ(file(fast) == file({PngDeflater::libdeflate, 1, fast.filter}), c.libdeflate);
  }
}

// What the memory budget counts for the writer is what the encoder holds: on a thread of its
// own, whose buffers start empty, encoding a picture the fast way takes from malloc the bytes
// that png_encoder_bytes gives, but for the file's few framing bytes, whatever the picture's
// size and pixel size.
TEST(PngEncoderTest, TheCountedEncoderBytesAreWhatItAllocates) {
  struct Case {
    uint32_t width, height, bytes_per_pixel;
  };
  const Case kCases[] = {{1100, 900, 4}, {333, 2000, 3}, {256, 256, 4}, {9, 7, 1}, {90000, 2, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.bytes_per_pixel));
    const TestPicture p = picture(c.width, c.height, c.bytes_per_pixel, 11);
    const PngEncoding fast = png_encoding_for(PngCompression::fast, c.bytes_per_pixel);
    int64_t held = 0;
    std::thread([&] {
      const uint64_t before = allocated_bytes();
      EncodedPng encoded;
      encode_png(p.raster, fast, &encoded);
      held = static_cast<int64_t>(allocated_bytes() - before);
    }).join();
    const int64_t counted =
        static_cast<int64_t>(png_encoder_bytes(c.width, c.height, c.bytes_per_pixel, fast));
    // The framing: the chunks' heads and the pieces that point at them; malloc's own headers
    // and pages.
    constexpr int64_t kFramingBytes = 16 << 10;
    EXPECT_LE(held, counted + kFramingBytes);
    EXPECT_GE(held, counted - kFramingBytes);
  }
}

// Encoded in bands on any number of threads, a picture is one PNG file whose bytes do not change
// with the threads and that decodes to the raster: bands of whole rows (one row over a band,
// rows that split 1 MiB unevenly, a single band), every pixel size.
TEST(PngEncoderTest, BandsMakeOneFileThatDecodesToTheRasterWithAnyThreads) {
  struct Case {
    uint32_t width, height, bytes_per_pixel;
  };
  const Case kCases[] = {{1100, 900, 4}, {400000, 2, 3}, {777, 1601, 1}, {5, 3, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.bytes_per_pixel));
    const TestPicture p = picture(c.width, c.height, c.bytes_per_pixel, c.width + c.height);
    EncodedPng alone;
    encode_png_in_bands(png_rows_of(p.raster), 1, 1, &alone);
    const Bytes bytes = png_file_bytes(alone);
    EXPECT_EQ(png_mismatch(p.raster, bytes), "");
    for (unsigned threads : {2u, 7u}) {
      EncodedPng together;
      encode_png_in_bands(png_rows_of(p.raster), 1, threads, &together);
      EXPECT_TRUE(png_file_bytes(together) == bytes) << threads << " threads";
    }
    // Helpers the system refuses leave their bands to the others and the calling thread.
    for (int allowed : {0, 2}) {
      const ThreadLimit limit(allowed);
      EncodedPng refused;
      encode_png_in_bands(png_rows_of(p.raster), 1, 7, &refused);
      EXPECT_TRUE(png_file_bytes(refused) == bytes) << allowed << " helpers allowed";
    }
  }
}

// On shaded artwork the filters must pay: `small` writes fewer bytes than `fast`, and `fast`
// fewer than storing the rows unfiltered at the same level.
TEST(PngEncoderTest, FilteringAndTheSmallLevelShrinkShadedPictures) {
  const uint32_t width = 300, height = 200;
  Bytes pixels(size_t{width} * 4 * height);
  uint32_t seed = 1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      const double shade = 0.5 + 0.5 * std::sin(x * 0.02) * std::cos(y * 0.03);
      uint8_t* p = pixels.data() + (size_t{y} * width + x) * 4;
      p[0] = static_cast<uint8_t>(200 * shade + ((seed >> 16) & 3));
      p[1] = static_cast<uint8_t>(150 * shade + x / 4);
      p[2] = static_cast<uint8_t>(100 + 100 * shade);
      p[3] = 255;
    }
  }
  PngRaster raster;
  raster.pixels = pixels.data();
  raster.width = width;
  raster.height = height;
  raster.bytes_per_pixel = 4;
  raster.stride = size_t{width} * 4;
  const auto size_of = [&raster](const PngEncoding& encoding) {
    EncodedPng encoded;
    encode_png(raster, encoding, &encoded);
    EXPECT_EQ(png_mismatch(raster, png_file_bytes(encoded)), "");
    return encoded.size();
  };
  const uint64_t unfiltered = size_of({PngDeflater::libdeflate, 1, PngRowFilter::none});
  const uint64_t fast = size_of(png_encoding_for(PngCompression::fast, 4));
  const uint64_t small = size_of(png_encoding_for(PngCompression::small, 4));
  EXPECT_LT(fast, unfiltered * 8 / 10);
  EXPECT_LT(small, fast);
}

}  // namespace
