/*
 * Decodes BMP data and compares the result with reference images, with the file's own bytes or
 * with values worked out by hand. Small inputs come from make_bmp and go through decode, while
 * suite files go through decode_bmp_file; both return a DecodeResult holding an error text and a
 * picture. read_bmp takes a path and ends the process on failure, so its failures are checked in
 * child processes. Pictures hold blue-green-red pixels with the bottom row first, whereas the
 * references are red-green-blue from the top. Rows are padded to four bytes, except after palette
 * expansion, which packs them.
 */
#include "codecs/bmp_reader.h"

#include <sys/stat.h>

#include <array>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The header fields of a BMP file built in a test.
struct Header {
  // Signed like biWidth: a negative value is a legal input, and the reader is expected to deliver
  // its magnitude.
  int32_t width = 0;
  // A negative height marks a top-down file, whose first stored row is the top one; the reader
  // still delivers the bottom row first.
  int32_t height = 0;
  uint16_t bit_count = 24;
  // For an 8-bit file 0 stands for a full table of 256 entries, so a header left at its defaults
  // still announces a colour table.
  uint32_t clr_used = 0;
  uint32_t info_size = 40;  // biSize; the bytes past the first 40 are zero
  uint32_t off_bits = 0;    // 0: right after the headers and the colour table
};

// Appends the value low byte first, as BMP stores its integers, whatever the byte order of the
// host: 0x00AA0005 goes out as 05 00 AA 00.
void put32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// A BMP file: file header, information header, `table`, then `pixels`.
Bytes make_bmp(const Header& h, const Bytes& table, const Bytes& pixels) {
  // With no explicit offset the pixels follow the table: a 16-entry table and a 40-byte header
  // give 14 + 40 + 64 = 118.
  uint32_t off_bits =
      h.off_bits ? h.off_bits : 14 + h.info_size + static_cast<uint32_t>(table.size());
  Bytes out = {'B', 'M'};                                       // bfType
  put32(out, off_bits + static_cast<uint32_t>(pixels.size()));  // bfSize
  put32(out, 0);                                                // bfReserved1, 2
  put32(out, off_bits);                                         // bfOffBits
  put32(out, h.info_size);                                      // biSize
  // The cast keeps the two's complement bits, so a width of -2 is stored as FE FF FF FF and reads
  // back as -2.
  put32(out, static_cast<uint32_t>(h.width));                   // biWidth
  put32(out, static_cast<uint32_t>(h.height));                  // biHeight
  put16(out, 1);                                                // biPlanes
  put16(out, h.bit_count);                                      // biBitCount
  for (int i = 0; i < 4; ++i)
    put32(out, 0);                  // biCompression, biSizeImage, resolutions
  put32(out, h.clr_used);           // biClrUsed
  put32(out, 0);                    // biClrImportant
  // 54 bytes have been written by now, so an info_size of 40 changes nothing and 124 grows the
  // file to 138. A size below 40 would cut off fields already written.
  out.resize(14 + h.info_size, 0);  // the rest of a longer information header
  out.insert(out.end(), table.begin(), table.end());
  // Fills any gap between the table and the pixels with zeros. An explicit off_bits that lies
  // before the end of the table would cut the table here, so a test that sets one passes its table
  // bytes as pixels instead.
  out.resize(off_bits, 0);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// Copies exactly size bytes, row padding included, so the expected values in the tests have to
// spell out the padding too.
Bytes pixel_bytes(const DecodedPicture& picture) {
  return Bytes(picture.pixels.get(), picture.pixels.get() + picture.size);
}

// Every record a reader delivers: the stride is the padded row, the size stride x height.
void expect_consistent(const DecodedPicture& picture) {
  // Rounds the row up to a multiple of four: 127 pixels of 3 bytes are 381 bytes, which gives 384.
  // Expanded palette pictures have packed rows and do not meet this rule, so they are checked
  // separately.
  EXPECT_EQ(picture.stride, (picture.width * picture.bytes_per_pixel + 3) / 4 * 4);
  // Multiplied in 64 bits, so that a product past 32 bits cannot wrap round and match a wrong
  // size.
  EXPECT_EQ(uint64_t{picture.stride} * picture.height, picture.size);
  // Holds for pictures of size 0 as well: a 1-bit picture comes back with no pixel bytes but still
  // with a non-null pointer.
  EXPECT_NE(picture.pixels, nullptr);
}

// The name given here is only a label for messages, which is why the expected errors of the
// in-memory tests begin with "t.bmp: ".
DecodeResult decode(const Bytes& file, uint32_t flags = 0) {
  return decode_bmp("t.bmp", bytes_source(file), flags);
}

// 24 and 32-bit suite files deliver the bytes the file holds, blue-green-red, bottom row first:
// checked against the suite's reference rendering, decoded independently.
TEST(BmpReaderTest, TrueColourSuiteFilesMatchTheReference) {
  RgbReference reference = decode_reference(data_path("bmpsuite/html/rgb24.png"));
  ASSERT_EQ(reference.width, 127u);
  ASSERT_EQ(reference.height, 64u);
  struct Case {
    const char* file;
    uint32_t bytes_per_pixel;
    uint32_t stride;
  } cases[] = {
      {"bmpsuite/g/rgb24.bmp", 3, 384},
      {"bmpsuite/g/rgb24pal.bmp", 3, 384},  // a colour table it does not need
      {"bmpsuite/g/rgb32.bmp", 4, 508},
      {"bmpsuite/g/rgb32bfdef.bmp", 4, 508},  // a BITFIELDS segment before the pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DecodeResult result = decode_bmp_file(data_path(c.file), 0);
    ASSERT_EQ(result.error, "");
    const DecodedPicture& picture = result.picture;
    EXPECT_EQ(picture.width, 127u);
    EXPECT_EQ(picture.height, 64u);
    // These three are ASSERTs because the loop below computes its offsets from them; a wrong
    // stride or size could send it past the end of the buffer.
    ASSERT_EQ(picture.bytes_per_pixel, c.bytes_per_pixel);
    ASSERT_EQ(picture.stride, c.stride);
    ASSERT_EQ(picture.size, c.stride * 64);
    EXPECT_EQ(picture.palette_count, 0u);
    int mismatches = 0;
    for (uint32_t row = 0; row < 64; ++row) {
      for (uint32_t column = 0; column < 127; ++column) {
        // Reference row 0 is the top row, which the picture stores last: at a stride of 384 it
        // starts at 63 * 384 = 24192.
        const uint8_t* got =
            picture.pixels.get() + (63 - row) * picture.stride + column * picture.bytes_per_pixel;
        const uint8_t* want = reference.pixel(column, row);
        // The two sides have opposite channel orders, so byte 0 of the picture (blue) is compared
        // with byte 2 of the reference.
        bool same = got[0] == want[2] && got[1] == want[1] && got[2] == want[0] &&
                    (c.bytes_per_pixel == 3 || got[3] == 0);  // the unused byte is 0 in the file
        // The counter goes up on each mismatch, but only the first three are printed; a wholly
        // wrong picture then gives a short log and still a full total below.
        if (!same && mismatches++ < 3)
          ADD_FAILURE() << "pixel " << column << "," << row;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Compares with the raw file instead of a reference image, since 16-bit pixels are delivered
// packed as they are stored and not widened to 8-bit channels.
TEST(BmpReaderTest, SixteenBitFileDeliversItsBytes) {
  std::string path = data_path("bmpsuite/g/rgb16.bmp");
  DecodeResult result = decode_bmp_file(path, 0);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.picture.bytes_per_pixel, 2u);
  EXPECT_EQ(result.picture.stride, 256u);
  Bytes file = file_bytes(path);
  // A 127-pixel row is 254 bytes, padded to 256. The exact file size shows that nothing lies
  // between the 54 header bytes and the pixels, so everything from offset 54 on can be compared as
  // pixel data.
  ASSERT_EQ(file.size(), 54u + 256 * 64);
  EXPECT_EQ(pixel_bytes(result.picture), Bytes(file.begin() + 54, file.end()));
}

// 8-bit suite files deliver their colour table: each pixel's entry is the reference colour.
TEST(BmpReaderTest, PaletteSuiteFilesDeliverTheirColourTable) {
  struct Case {
    const char* file;
    const char* reference;
    uint32_t palette_count;
  } cases[] = {
      {"bmpsuite/g/pal8.bmp", "bmpsuite/html/pal8.png", 252},
      {"bmpsuite/g/pal8-0.bmp", "bmpsuite/html/pal8.png", 256},  // biClrUsed 0 means 256
      {"bmpsuite/g/pal8topdown.bmp", "bmpsuite/html/pal8.png", 252},
      {"bmpsuite/g/pal8w124.bmp", "bmpsuite/html/pal8w124.png", 252},
      {"bmpsuite/g/pal8w126.bmp", "bmpsuite/html/pal8w126.png", 252},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RgbReference reference = decode_reference(data_path(c.reference));
    std::unique_ptr<uint8_t[]> pixels;
    uint32_t size = 0, width = 0, height = 0, bytes_per_pixel = 0, stride = 0;
    uint32_t palette_count = 0;
    std::array<uint32_t, 256> palette;
    // A marker value in each entry makes it visible below which ones the reader wrote.
    palette.fill(0xDEADBEEF);
    read_bmp(data_path(c.file), &pixels, &size, &width, &height, &bytes_per_pixel, &stride, 0,
             &palette_count, &palette);
    ASSERT_EQ(width, reference.width);
    ASSERT_EQ(height, reference.height);
    ASSERT_EQ(bytes_per_pixel, 1u);
    // The padding differs between the files: widths 127 and 126 both give 128, while 124 is
    // already a multiple of four and stays.
    EXPECT_EQ(stride, (width + 3) / 4 * 4);
    EXPECT_EQ(size, stride * height);
    EXPECT_EQ(palette_count, c.palette_count);
    // Entries past the count must still hold the marker. With a count of 256 the loop has nothing
    // to check.
    for (uint32_t i = c.palette_count; i < 256; ++i)
      EXPECT_EQ(palette[i], 0xDEADBEEF) << i;
    int mismatches = 0;
    for (uint32_t row = 0; row < height; ++row) {
      for (uint32_t column = 0; column < width; ++column) {
        uint8_t index = pixels[(height - 1 - row) * stride + column];
        // Looks at the entry as bytes in memory, where the file's order of blue, green, red and a
        // fourth byte is expected. The fourth byte is not compared.
        const uint8_t* entry = reinterpret_cast<const uint8_t*>(&palette[index]);
        const uint8_t* want = reference.pixel(column, row);
        // The index is tested first, so a pixel that points past the delivered entries counts as a
        // mismatch, whatever colour the marker there would give.
        bool same = index < c.palette_count && entry[0] == want[2] && entry[1] == want[1] &&
                    entry[2] == want[0];
        if (!same && mismatches++ < 3)
          ADD_FAILURE() << "pixel " << column << "," << row;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The palette arguments are passed although expansion needs no output table, to show that the
// reader leaves both untouched when the colours already went into the pixels.
TEST(BmpReaderTest, ExpandPaletteGivesPackedBlueGreenRed) {
  RgbReference reference = decode_reference(data_path("bmpsuite/html/pal8.png"));
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size = 0, width = 0, height = 0, bytes_per_pixel = 0, stride = 0;
  uint32_t palette_count = 77;
  std::array<uint32_t, 256> palette;
  palette.fill(0xDEADBEEF);
  read_bmp(data_path("bmpsuite/g/pal8.bmp"), &pixels, &size, &width, &height, &bytes_per_pixel,
           &stride, BMP_READ_EXPAND_PALETTE, &palette_count, &palette);
  EXPECT_EQ(bytes_per_pixel, 3u);
  // 381 bytes, not rounded up to 384 as an unexpanded row would be, so callers have to step by the
  // returned stride.
  EXPECT_EQ(stride, 127u * 3);  // packed rows
  ASSERT_EQ(size, 127u * 3 * 64);
  EXPECT_EQ(palette_count, 77u);  // the caller's colour table is left alone
  EXPECT_EQ(palette[0], 0xDEADBEEF);
  int mismatches = 0;
  for (uint32_t row = 0; row < 64; ++row) {
    for (uint32_t column = 0; column < 127; ++column) {
      // Uses the packed stride: the pixel at the left end of the top row is at 63 * 381 = 24003.
      const uint8_t* got = pixels.get() + (63 - row) * stride + column * 3;
      const uint8_t* want = reference.pixel(column, row);
      if ((got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) && mismatches++ < 3) {
        ADD_FAILURE() << "pixel " << column << "," << row;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(BmpReaderTest, OneAndFourBitFilesGiveTheEmptyRecord) {
  for (const char* file : {"bmpsuite/g/pal1.bmp", "bmpsuite/g/pal1wb.bmp", "bmpsuite/g/pal4.bmp",
                           "bmpsuite/g/pal4rle.bmp"}) {
    SCOPED_TRACE(file);
    // No rejection bit applies to them.
    DecodeResult result = decode_bmp_file(data_path(file), 15);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.picture.width, 127u);
    EXPECT_EQ(result.picture.height, 64u);
    // Width and height are still reported, but everything that describes pixel data is 0. A caller
    // has to look at size or bytes_per_pixel, since the empty error text alone does not promise
    // pixels.
    EXPECT_EQ(result.picture.bytes_per_pixel, 0u);
    EXPECT_EQ(result.picture.stride, 0u);
    EXPECT_EQ(result.picture.size, 0u);
    EXPECT_EQ(result.picture.palette_count, 0u);
  }
}

// Every file of the suite's bad set reads into a consistent record or fails with its line.
TEST(BmpReaderTest, BadSuiteFilesReadOrFailCleanly) {
  struct Case {
    const char* file;
    const char* error;  // after "<path>: "; empty when the file reads
  } cases[] = {
      {"badbitcount.bmp", "Unsupported color depth (30000-bit)"},
      {"badbitssize.bmp", ""},
      {"baddens1.bmp", ""},
      {"baddens2.bmp", ""},
      {"badfilesize.bmp", ""},
      {"badheadersize.bmp", ""},
      {"badpalettesize.bmp", ""},  // 305402420 colours: the first 256 are read
      {"badplanes.bmp", ""},
      {"badrle.bmp", ""},  // compression is not consulted
      {"badrle4.bmp", ""},
      {"badrle4bis.bmp", ""},
      {"badrle4ter.bmp", ""},
      {"badrlebis.bmp", ""},
      {"badrleter.bmp", ""},
      {"badwidth.bmp", ""},
      {"pal8badindex.bmp", ""},
      {"reallybig.bmp", "picture too large for this program (3000000 x 2000000, 24-bit)"},
      {"rgb16-880.bmp", ""},
      {"rletopdown.bmp", ""},
      {"shortfile.bmp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = data_path(std::string("bmpsuite/b/") + c.file);
    DecodeResult result = decode_bmp_file(path, 0);
    // Tests the first character, so the empty string marks a file that has to decode. The other
    // rows must match the whole message, path included.
    if (*c.error) {
      EXPECT_EQ(result.error, path + ": " + c.error);
      continue;
    }
    ASSERT_EQ(result.error, "");
    expect_consistent(result.picture);
  }
  // The consistency check does not look at the table, so the limit of 256 entries is checked here
  // on the file that claims 305402420.
  DecodeResult palette = decode_bmp_file(data_path("bmpsuite/b/badpalettesize.bmp"), 0);
  EXPECT_EQ(palette.picture.palette_count, 256u);
  // A wrong width with a matching stride would pass the consistency check, so the value itself is
  // compared as well.
  DecodeResult width = decode_bmp_file(data_path("bmpsuite/b/badwidth.bmp"), 0);
  EXPECT_EQ(width.picture.width, 127u);
}

// EXPECT_EXIT runs each call in a child process and matches its stderr, so the output variables of
// this process are never filled and may stay uninitialised.
TEST(BmpReaderDeathTest, RefusedFilesEndTheProcessWithOneLine) {
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size, width, height, bytes_per_pixel, stride;
  for (const char* file : {"bmpsuite/b/reallybig.bmp", "bmpsuite/b/badbitcount.bmp"}) {
    std::string path = data_path(file);
    // The pattern runs from the start to the end of stderr and allows no newline before the last
    // character, so a second line of output would fail the test.
    EXPECT_EXIT(read_bmp(path, &pixels, &size, &width, &height, &bytes_per_pixel, &stride, 0,
                         nullptr, nullptr),
                testing::ExitedWithCode(255), std::string("^") + path + ": [^\n]*\n$");
  }
  std::string rgb24 = data_path("bmpsuite/g/rgb24.bmp");
  // This file decodes without the flag, so the refusal comes from the rejection bit alone. The
  // parentheses are escaped because the text is a regular expression.
  EXPECT_EXIT(read_bmp(rgb24, &pixels, &size, &width, &height, &bytes_per_pixel, &stride,
                       BMP_READ_REJECT_24BIT, nullptr, nullptr),
              testing::ExitedWithCode(255),
              std::string("^") + rgb24 + ": Unsupported color depth \\(24-bit\\)\n$");
  std::string missing = data_path("bmpsuite/missing.bmp");
  EXPECT_EXIT(read_bmp(missing, &pixels, &size, &width, &height, &bytes_per_pixel, &stride, 0,
                       nullptr, nullptr),
              testing::ExitedWithCode(255),
              "^Could not open " + missing + " \\(No such file or directory\\)\n$");
}

TEST(BmpReaderTest, RejectionBitsRefuseTheirDepthOnly) {
  for (uint16_t bit_count : {8, 16, 24, 32}) {
    Header header;
    header.width = 1;
    header.height = 1;
    header.bit_count = bit_count;
    // Four zero bytes make one full row at each depth, because a single pixel of 1, 2, 3 or 4
    // bytes pads to 4.
    Bytes file = make_bmp(header, {}, Bytes(4, 0));
    uint32_t own_bit = bit_count == 8    ? BMP_READ_REJECT_8BIT
                       : bit_count == 16 ? BMP_READ_REJECT_16BIT
                       : bit_count == 24 ? BMP_READ_REJECT_24BIT
                                         : BMP_READ_REJECT_32BIT;
    EXPECT_EQ(decode(file, own_bit).error,
              "t.bmp: Unsupported color depth (" + std::to_string(bit_count) + "-bit)");
    // The reverse check: with the other bits of 15 set and only its own cleared, the depth must
    // still be accepted.
    EXPECT_EQ(decode(file, 15 & ~own_bit).error, "") << bit_count;
  }
}

// Sizes from the header go through checked arithmetic and the program's limits before anything
// is allocated.
TEST(BmpReaderTest, HeaderSizesAreCheckedAgainstTheLimits) {
  // The limit is on bytes, not on sides. 16384 x 16384 x 4 is 1073741824 bytes and is refused,
  // while 5000000 rows of one 8-bit pixel pad to 4 bytes each, 20000000 in all, and pass. 1-bit
  // and 4-bit pictures deliver no pixel bytes, so their sides do not matter.
  struct Case {
    const char* what;
    int32_t width;
    int32_t height;
    uint16_t bit_count;
    bool too_large;
  } cases[] = {
      {"biHeight -2^31 has no 32-bit magnitude", 1, std::numeric_limits<int32_t>::min(), 24, true},
      {"biWidth -2^31", std::numeric_limits<int32_t>::min(), 1, 8, true},
      {"a row past the byte limit", 200000000, 1, 24, true},
      {"a 16384 x 16384 32-bit picture is 1 GiB", 16384, 16384, 32, true},
      {"a 16384-pixel side", 16384, 1, 24, false},
      {"a 16384-pixel column", 1, -16384, 32, false},
      // Sides are bounded by the bytes they take only.
      {"a 1000000-pixel row", 1000000, 1, 24, false},
      {"a 5000000-pixel column", 1, -5000000, 8, false},
      {"a 1-bit picture of any size takes no bytes", 3000000, 2000000, 1, false},
      {"a top-down 4-bit picture of any size", 2000000000, -2000000000, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Header header;
    header.width = c.width;
    header.height = c.height;
    header.bit_count = c.bit_count;
    // The file ends after its header, so the result depends on the declared sizes alone and no
    // case needs a large input.
    DecodeResult result = decode(make_bmp(header, {}, {}));
    EXPECT_EQ(result.too_large, c.too_large);
    if (c.too_large) {
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // numbers after the parenthesis are left open.
      EXPECT_EQ(result.error.rfind("t.bmp: picture too large for this program (", 0), 0u)
          << result.error;
      EXPECT_EQ(result.picture.pixels, nullptr);
      continue;
    }
    ASSERT_EQ(result.error, "");
    expect_consistent(result.picture);
    // No pixel bytes in the file: the buffer is all zero.
    Bytes pixels = pixel_bytes(result.picture);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size()));
  }
  // Palette expansion of rows of no pixels, however many.
  Header empty_rows;
  // The width stays 0, so two billion rows add up to 0 bytes, and expansion has to finish without
  // needing any storage for them.
  empty_rows.height = 2000000000;
  empty_rows.bit_count = 8;
  DecodeResult expanded = decode(make_bmp(empty_rows, {}, {}), BMP_READ_EXPAND_PALETTE);
  ASSERT_EQ(expanded.error, "");
  EXPECT_EQ(expanded.picture.bytes_per_pixel, 3u);
  EXPECT_EQ(expanded.picture.height, 2000000000u);
  EXPECT_EQ(expanded.picture.size, 0u);
  Header deep;
  deep.width = 1;
  deep.height = 1;
  deep.bit_count = 40;  // five bytes per pixel: more than the in-memory form holds
  EXPECT_EQ(decode(make_bmp(deep, {}, Bytes(8, 1))).error,
            "t.bmp: Unsupported color depth (40-bit)");
}

TEST(BmpReaderTest, TopDownRowsComeBackBottomUp) {
  Header header;
  header.width = 1;
  header.height = -2;
  header.bit_count = 32;
  // In a top-down file a is the top row and b the bottom one. Rows of one 32-bit pixel need no
  // padding, so the bytes show the row order directly.
  const Bytes a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
  Bytes rows = a;
  rows.insert(rows.end(), b.begin(), b.end());
  DecodeResult result = decode(make_bmp(header, {}, rows));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.picture.height, 2u);
  EXPECT_EQ(pixel_bytes(result.picture), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));

  header.height = -3;  // an odd row count keeps its middle row
  rows.insert(rows.end(), {9, 9, 9, 9});
  result = decode(make_bmp(header, {}, rows));
  // The first and last rows change places, while b stays at offset 4.
  EXPECT_EQ(pixel_bytes(result.picture), (Bytes{9, 9, 9, 9, 5, 6, 7, 8, 1, 2, 3, 4}));
}

TEST(BmpReaderTest, NegativeWidthIsNotMirrored) {
  Header header;
  header.width = 2;
  header.height = 1;
  // Two 3-byte pixels and two bytes of padding. A mirrored row would begin 4, 5, 6, 1, 2, 3, so
  // the comparison below tells the two readings apart.
  const Bytes row = {1, 2, 3, 4, 5, 6, 0, 0};
  DecodeResult positive = decode(make_bmp(header, {}, row));
  header.width = -2;
  DecodeResult negative = decode(make_bmp(header, {}, row));
  ASSERT_EQ(negative.error, "");
  EXPECT_EQ(negative.picture.width, 2u);
  EXPECT_EQ(pixel_bytes(negative.picture), pixel_bytes(positive.picture));
  EXPECT_EQ(pixel_bytes(negative.picture), row);
}

TEST(BmpReaderTest, ColourTableEntryCount) {
  // Each entry carries its own index in the low bits, so a table read from a shifted position
  // shows up at once. There are 300 entries, more than the 256 that a picture can hold.
  Bytes table;
  for (uint32_t i = 0; i < 300; ++i)
    put32(table, 0x00AA0000 + i);
  Header header;
  header.width = 1;
  header.height = 1;
  header.bit_count = 8;

  // biClrUsed 16: 16 entries, the rest of the caller's table untouched.
  header.clr_used = 16;
  // 64 bytes are the first 16 entries, matching clr_used. The pixel is index 5 followed by three
  // bytes of padding.
  Bytes file = make_bmp(header, Bytes(table.begin(), table.begin() + 64), {5, 0, 0, 0});
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size, width, height, bytes_per_pixel, stride, palette_count = 0;
  std::array<uint32_t, 256> palette;
  palette.fill(0xDEADBEEF);
  ScratchDir dir;
  write_bytes(dir.file("p16.bmp"), file);
  read_bmp(dir.file("p16.bmp"), &pixels, &size, &width, &height, &bytes_per_pixel, &stride, 0,
           &palette_count, &palette);
  EXPECT_EQ(palette_count, 16u);
  EXPECT_EQ(palette[15], 0x00AA000Fu);
  EXPECT_EQ(palette[16], 0xDEADBEEF);

  // biClrUsed above 256: the first 256 entries, never more.
  header.clr_used = 300;
  // The whole 1200-byte table is in the file, so the pixels start at 54 + 1200 = 1254.
  DecodeResult result = decode(make_bmp(header, table, {5, 0, 0, 0}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.picture.palette_count, 256u);
  EXPECT_EQ(result.picture.palette[255], 0x00AA00FFu);
  // Pixels taken from right after the 256 entries read, at offset 1078, would be entry 256 instead
  // of index 5; the data offset has to decide where they begin.
  EXPECT_EQ(pixel_bytes(result.picture), (Bytes{5, 0, 0, 0}));

  // A file that ends inside its colour table leaves the missing entries 0.
  header.off_bits = 54;
  // The 40 table bytes are passed as pixels because the data offset of 54 puts both at the same
  // place. They hold entries 0 to 9 and then the file ends, while the header still claims 300.
  Bytes short_file = make_bmp(header, {}, Bytes(table.begin(), table.begin() + 40));
  ASSERT_EQ(short_file.size(), 94u);
  result = decode(short_file);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.picture.palette_count, 256u);
  EXPECT_EQ(result.picture.palette[9], 0x00AA0009u);
  for (uint32_t i = 10; i < 256; ++i)
    EXPECT_EQ(result.picture.palette[i], 0u) << i;
}

TEST(BmpReaderTest, NoPaletteArgumentWritesNoCount) {
  Header header;
  header.width = 1;
  header.height = 1;
  header.bit_count = 8;
  ScratchDir dir;
  // The file has a complete table of 256 entries, so there is a count the reader could report; it
  // stays unwritten because the palette pointer is null.
  write_bytes(dir.file("p.bmp"), make_bmp(header, Bytes(1024, 1), {0, 0, 0, 0}));
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size, width, height, bytes_per_pixel, stride, palette_count = 77;
  read_bmp(dir.file("p.bmp"), &pixels, &size, &width, &height, &bytes_per_pixel, &stride, 0,
           &palette_count, nullptr);
  // The count goes out only together with a palette, even though the pointer to it is valid. A
  // caller that passes a null palette must not rely on the variable.
  EXPECT_EQ(palette_count, 77u);
  EXPECT_EQ(bytes_per_pixel, 1u);
}

TEST(BmpReaderTest, ExpandPaletteOfWidthThree) {
  Header header;
  header.width = 3;
  header.height = 2;
  header.bit_count = 8;
  header.clr_used = 2;
  const Bytes table = {10, 20, 30, 0, 40, 50, 60, 0};
  const Bytes rows = {0, 1, 5, 0,  // index 5 is past the file's two entries
                      1, 1, 0, 0};
  // Input rows are 4 bytes with padding and output rows 9 bytes without. The padding byte must not
  // be looked up as a fourth pixel.
  DecodeResult result = decode(make_bmp(header, table, rows), BMP_READ_EXPAND_PALETTE);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.picture.bytes_per_pixel, 3u);
  EXPECT_EQ(result.picture.stride, 9u);
  EXPECT_EQ(result.picture.size, 18u);
  EXPECT_EQ(result.picture.palette_count, 0u);
  // Index 0 becomes 10, 20, 30 and index 1 becomes 40, 50, 60, dropping the fourth byte of each
  // entry. Index 5 has no entry in the file and comes out as 0, 0, 0.
  EXPECT_EQ(pixel_bytes(result.picture), (Bytes{10, 20, 30, 40, 50, 60, 0, 0, 0,  //
                                                40, 50, 60, 40, 50, 60, 10, 20, 30}));
}

TEST(BmpReaderTest, LongInformationHeaderIsFoundThroughTheDataOffset) {
  Header header;
  header.width = 1;
  header.height = 2;
  header.bit_count = 32;
  header.info_size = 124;
  Bytes file = make_bmp(header, {}, {1, 2, 3, 4, 5, 6, 7, 8});
  // 14 + 124 = 138. A reader that assumed a 40-byte header would start at 54 and find the header's
  // zero bytes instead of the pixels.
  ASSERT_EQ(u32_at(file, 10), 138u);
  DecodeResult result = decode(file);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(pixel_bytes(result.picture), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BmpReaderTest, PathsAndFiles) {
  // Either separator; a directory is no picture.
  std::string backslashed = std::string(TEST_DATA_DIR) + "/bmpsuite\\g\\rgb24.bmp";
  EXPECT_EQ(decode_bmp_file(backslashed, 0).error, "");
  std::string directory = data_path("bmpsuite/g");
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size = 0, width = 0, height = 0, bytes_per_pixel = 0, stride = 0;
  EXPECT_EXIT(read_bmp(directory, &pixels, &size, &width, &height, &bytes_per_pixel, &stride, 0,
                       nullptr, nullptr),
              testing::ExitedWithCode(255),
              "^Could not open " + directory + " \\(not a regular file\\)\n$");
  // Nor is a FIFO, which is refused without waiting for a writer.
  ScratchDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did so
  // would hang the test here.
  ASSERT_EQ(mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
  EXPECT_EXIT(read_bmp(dir.file("fifo.bmp"), &pixels, &size, &width, &height, &bytes_per_pixel,
                       &stride, 0, nullptr, nullptr),
              testing::ExitedWithCode(255),
              "^Could not open " + dir.file("fifo.bmp") + " \\(not a regular file\\)\n$");
  // A read that fails (this file opens, but nothing at its offset 0 can be read) is reported,
  // not taken for a short file.
  EXPECT_EQ(decode_bmp_file("/proc/self/mem", 0).error,
            "Could not read /proc/self/mem (Input/output error)");
}

// Every picture names the kind of file it came from, by the file's bits per pixel.
TEST(BmpReaderTest, PicturesNameTheirFileKind) {
  // The name follows the file and not the delivered form: pal8.bmp is "8-bit BMP" with 1 byte per
  // pixel as stored and with 3 after expansion.
  struct Case {
    const char* file;
    uint32_t flags;
    const char* kind;
    uint32_t bytes_per_pixel;
  } cases[] = {
      {"bmpsuite/g/pal1.bmp", 0, "1-bit BMP", 0},  // delivered without pixel bytes
      {"bmpsuite/g/pal4.bmp", 0, "4-bit BMP", 0},
      {"bmpsuite/g/pal8.bmp", 0, "8-bit BMP", 1},
      {"bmpsuite/g/pal8.bmp", BMP_READ_EXPAND_PALETTE, "8-bit BMP", 3},  // what the file holds
      {"bmpsuite/g/rgb16.bmp", 0, "16-bit BMP", 2},
      {"bmpsuite/g/rgb24.bmp", 0, "24-bit BMP", 3},
      {"bmpsuite/g/rgb32.bmp", 0, "32-bit BMP", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DecodeResult result = decode_bmp_file(data_path(c.file), c.flags);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.picture.file_kind, c.kind);
    EXPECT_EQ(result.picture.bytes_per_pixel, c.bytes_per_pixel);
  }
  // A file holding nothing but the signature: every field reads as 0.
  DecodeResult bare = decode(Bytes{'B', 'M'});
  ASSERT_EQ(bare.error, "");
  EXPECT_EQ(bare.picture.file_kind, "0-bit BMP");
  EXPECT_EQ(bare.picture.size, 0u);
}

// A valid file cut at every shorter length reads without fault; every byte the cut removed
// reads as 0, every byte it kept as in the whole file.
TEST(BmpReaderTest, TruncatedFilesLeaveZeros) {
  for (const char* name : {"bmpsuite/g/rgb24.bmp", "bmpsuite/g/pal8w124.bmp"}) {
    SCOPED_TRACE(name);
    Bytes file = file_bytes(data_path(name));
    DecodeResult whole = decode(file);
    ASSERT_EQ(whole.error, "");
    uint32_t off_bits = u32_at(file, 10);
    Bytes whole_pixels = pixel_bytes(whole.picture);
    for (size_t length = 0; length < file.size(); ++length) {
      // The span ends at length, so the reader sees a file of just that many bytes without a copy
      // being made for each step.
      DecodeResult cut = decode_bmp("cut.bmp", std::span<const uint8_t>(file.data(), length), 0);
      ASSERT_EQ(cut.error, "") << length;
      const DecodedPicture& picture = cut.picture;
      // Checked before the header test below, because a partly cut header must still give a size
      // that agrees with its stride and height.
      ASSERT_EQ(uint64_t{picture.stride} * picture.height, picture.size) << length;
      if (length < 54)
        continue;  // the header itself is cut
      // The size comes from the header, so a cut in the pixels must not shrink the buffer.
      ASSERT_EQ(picture.size, whole.picture.size);
      // Looking at one byte in 97 keeps the work bearable across all the lengths. 97 shares no
      // factor with the padded row lengths, so the samples fall on different columns.
      for (size_t i = 0; i < picture.size; i += 97) {
        // Byte i of the picture is byte off_bits + i of the file, which holds because both files
        // are stored bottom-up; a top-down file would need another mapping.
        uint8_t expected = off_bits + i < length ? whole_pixels[i] : 0;
        ASSERT_EQ(picture.pixels[i], expected) << "length " << length << " byte " << i;
      }
      for (uint32_t entry = 0; entry < picture.palette_count; ++entry) {
        // Entry 0 takes bytes 54 to 57, so it is whole from a length of 58 on and must read as 0
        // up to 54.
        uint32_t expected = 54 + 4 * (entry + 1) <= length ? whole.picture.palette[entry] : 0;
        // At length 56 entry 0 has two of its four bytes, so neither the full value nor 0 is
        // expected.
        if (54 + 4 * entry < length && length < 54 + 4 * (entry + 1))
          continue;  // partly cut
        ASSERT_EQ(picture.palette[entry], expected) << "length " << length << " entry " << entry;
      }
    }
  }
  // The same from a file on disk.
  Bytes file = file_bytes(data_path("bmpsuite/g/rgb24.bmp"));
  ScratchDir dir;
  // Keeps the 54 header bytes and 946 pixel bytes, so the cut falls inside the pixel data.
  write_bytes(dir.file("short.bmp"), Bytes(file.begin(), file.begin() + 1000));
  DecodeResult cut = decode_bmp_file(dir.file("short.bmp"), 0);
  ASSERT_EQ(cut.error, "");
  // The last byte kept, file offset 999, is pixel byte 945; the next one, 946, is the first that
  // must be 0.
  EXPECT_EQ(cut.picture.pixels[1000 - 54 - 1], file[999]);
  EXPECT_EQ(cut.picture.pixels[1000 - 54], 0);
  EXPECT_EQ(cut.picture.pixels[cut.picture.size - 1], 0);
}

}  // namespace
