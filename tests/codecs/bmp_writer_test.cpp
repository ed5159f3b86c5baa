/*
 * Writes small pictures with write_bmp and checks the resulting files byte by byte, some of them
 * also by reading them back with the BMP decoder. Each test works in its own ScratchDir, and
 * file_bytes and u32_at look at the raw header, colour table and rows. Failures end the process
 * with one message, so they run in child processes, after which the parent checks what is left on
 * disk. Rows are stored in the order the caller gives them unless the flip flag is set, and the
 * header declares them bottom-up.
 */
#include "codecs/bmp_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "codecs/bmp_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BmpWriterTest, FourBytePictureOfThreeByTwoIsA78ByteFile) {
  ScratchDir dir;
  std::string path = dir.file("a.bmp");
  // 3 x 2 pixels of 4 bytes. Such rows are multiples of four already, so the file must hold these
  // bytes with no padding added, and distinct values show any change of order.
  Bytes pixels(24);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<uint8_t>(i + 1);
  write_bmp(path, pixels.data(), 24, 3, 2, 4, 0, nullptr, 0);

  const Bytes expected_header = {
      'B', 'M',        // bfType
      78,  0,   0, 0,  // bfSize: 54 + 0 + 2 x 12
      0,   0,   0, 0,  // bfReserved1, bfReserved2
      54,  0,   0, 0,  // bfOffBits
      40,  0,   0, 0,  // biSize
      3,   0,   0, 0,  // biWidth
      2,   0,   0, 0,  // biHeight (bottom-up)
      1,   0,          // biPlanes
      32,  0,          // biBitCount
      0,   0,   0, 0,  // biCompression
      0,   0,   0, 0,  // biSizeImage
      0,   0,   0, 0,  // biXPelsPerMeter
      0,   0,   0, 0,  // biYPelsPerMeter
      0,   0,   0, 0,  // biClrUsed
      0,   0,   0, 0,  // biClrImportant
  };
  Bytes file = file_bytes(path);
  // An ASSERT, because the ranges built below would run past the end of a shorter file.
  ASSERT_EQ(file.size(), 78u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), expected_header);
  EXPECT_EQ(Bytes(file.begin() + 54, file.end()), pixels);
}

TEST(BmpWriterTest, ColourTableSizes) {
  ScratchDir dir;
  std::array<uint32_t, 256> palette{};
  // The values differ for each index, so an entry written to the wrong place is noticed: entry 8
  // is 0x00010203 + 8 = 0x0001020B.
  for (uint32_t i = 0; i < 256; ++i)
    palette[i] = 0x00010203 * (i % 7) + i;
  const uint8_t pixels[8] = {1, 2, 3, 0, 4, 5, 6, 0};  // 3 x 2, rows padded to 4

  // The table size is 4 bytes per entry: 54 + 16 * 4 = 118 and 54 + 255 * 4 = 1074. Without a
  // palette a count of 0 still gives a full table, as the pixels are indices that need colours.
  struct Case {
    uint32_t palette_count;
    bool with_palette;
    uint32_t off_bits;  // 54 + colour-table bytes
    uint32_t clr_used;
  } cases[] = {
      {0, false, 1078, 0},  // Gray ramp, 256 entries.
      {16, true, 118, 16},  // 16 of the caller's entries.
      {255, true, 1074, 255},
      {256, true, 1078, 0},  // A full table is counted as 0.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.palette_count);
    std::string path = dir.file("p.bmp");
    write_bmp(path, pixels, 8, 3, 2, 1, c.palette_count, c.with_palette ? &palette : nullptr, 0);
    Bytes file = file_bytes(path);
    ASSERT_EQ(file.size(), c.off_bits + 8u);
    EXPECT_EQ(u32_at(file, 2), c.off_bits + 8u);  // bfSize
    EXPECT_EQ(u32_at(file, 10), c.off_bits);      // bfOffBits
    EXPECT_EQ(file[28], 8);                       // biBitCount
    EXPECT_EQ(u32_at(file, 46), c.clr_used);      // biClrUsed
    // The number of entries comes from the data offset: (118 - 54) / 4 = 16.
    for (uint32_t i = 0; i < (c.off_bits - 54) / 4; ++i) {
      // Index 5 gives 0x00050505: equal blue, green and red, and a fourth byte of 0.
      uint32_t gray = i | i << 8 | i << 16;
      EXPECT_EQ(u32_at(file, 54 + 4 * i), c.with_palette ? palette[i] : gray) << "entry " << i;
    }
    EXPECT_EQ(Bytes(file.begin() + c.off_bits, file.end()), Bytes(pixels, pixels + 8));
  }
}

TEST(BmpWriterTest, ReverseBytesReversesEveryColourTableEntry) {
  ScratchDir dir;
  std::string path = dir.file("r.bmp");
  std::array<uint32_t, 256> palette{};
  palette[0] = 0x04030201;  // bytes 01 02 03 04
  palette[1] = 0x08070605;
  const uint8_t pixels[4] = {0, 1, 0, 0};
  write_bmp(path, pixels, 4, 2, 1, 1, 3, &palette, BMP_WRITE_REVERSE_BYTES);
  Bytes file = file_bytes(path);
  // Three entries of 4 bytes and one padded row of 4: 70 bytes. The third entry was never set and
  // stays zero in either byte order.
  ASSERT_EQ(file.size(), 54u + 12 + 4);
  // All four bytes take part, not just the three colour bytes, so the fourth byte of an entry
  // moves to the front.
  EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 66),
            (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 0, 0, 0, 0}));
  // The flag leaves the rows alone here, since a one-byte pixel has no bytes to reverse.
  EXPECT_EQ(Bytes(file.begin() + 66, file.end()), (Bytes{0, 1, 0, 0}));

  // Without a palette it is the gray ramp that is reversed.
  write_bmp(path, pixels, 4, 2, 1, 1, 2, nullptr, BMP_WRITE_REVERSE_BYTES);
  file = file_bytes(path);
  // Entry 1 of the ramp is 01 01 01 00 and becomes 00 01 01 01. Entry 0 is all zero and looks the
  // same either way.
  EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 62), (Bytes{0, 0, 0, 0, 0, 1, 1, 1}));
}

// Each option bit, written and read back: the file's pixel rows, and what read_bmp delivers.
TEST(BmpWriterTest, OptionBitsRoundTrip) {
  // Reversal comes before the swap: 1, 2, 3, 4 becomes 4, 3, 2, 1 and then 2, 3, 4, 1, whereas the
  // other order would give 4, 1, 2, 3. With all bits set at 3 bytes per pixel, the rows are
  // flipped, padded and swapped, and reversal changes nothing. The swap touches whole pixels only,
  // so the padding 7, 8 stays in place.
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t flags;
    // Rows are padded to four bytes here, unless the case sets BMP_WRITE_UNPADDED_ROWS; then they
    // are packed and the writer adds zero bytes.
    Bytes input;
    Bytes file_rows;  // the pixel bytes of the file, bottom row first
  } cases[] = {
      {"1 bpp, no bits", 1, 3, 2, 0, {1, 2, 3, 0, 4, 5, 6, 0}, {1, 2, 3, 0, 4, 5, 6, 0}},
      {"1 bpp flip",
       1,
       3,
       2,
       BMP_WRITE_FLIP_ROWS,
       {1, 2, 3, 0, 4, 5, 6, 0},
       {4, 5, 6, 0, 1, 2, 3, 0}},
      {"1 bpp unpadded and flipped",
       1,
       3,
       2,
       BMP_WRITE_UNPADDED_ROWS | BMP_WRITE_FLIP_ROWS,
       {1, 2, 3, 4, 5, 6},
       {4, 5, 6, 0, 1, 2, 3, 0}},
      {"1 bpp swap is no change", 1, 3, 1, BMP_WRITE_SWAP_RB, {1, 2, 3, 0}, {1, 2, 3, 0}},
      {"2 bpp, no bits", 2, 1, 2, 0, {1, 2, 0, 0, 3, 4, 0, 0}, {1, 2, 0, 0, 3, 4, 0, 0}},
      {"2 bpp swap is no change", 2, 2, 1, BMP_WRITE_SWAP_RB, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"2 bpp reverse leaves pixels",
       2,
       1,
       2,
       BMP_WRITE_REVERSE_BYTES,
       {1, 2, 0, 0, 3, 4, 0, 0},
       {1, 2, 0, 0, 3, 4, 0, 0}},
      {"2 bpp unpadded", 2, 1, 2, BMP_WRITE_UNPADDED_ROWS, {1, 2, 3, 4}, {1, 2, 0, 0, 3, 4, 0, 0}},
      {"3 bpp width 1 keeps the caller's padding",
       3,
       1,
       2,
       0,
       {1, 2, 3, 9, 4, 5, 6, 9},
       {1, 2, 3, 9, 4, 5, 6, 9}},
      {"3 bpp flip",
       3,
       1,
       2,
       BMP_WRITE_FLIP_ROWS,
       {1, 2, 3, 9, 4, 5, 6, 9},
       {4, 5, 6, 9, 1, 2, 3, 9}},
      {"3 bpp swap",
       3,
       2,
       1,
       BMP_WRITE_SWAP_RB,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {3, 2, 1, 6, 5, 4, 7, 8}},
      {"3 bpp unpadded",
       3,
       1,
       2,
       BMP_WRITE_UNPADDED_ROWS,
       {1, 2, 3, 4, 5, 6},
       {1, 2, 3, 0, 4, 5, 6, 0}},
      {"3 bpp reverse leaves pixels", 3, 1, 1, BMP_WRITE_REVERSE_BYTES, {1, 2, 3, 9}, {1, 2, 3, 9}},
      {"3 bpp every bit", 3, 1, 2, 15, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 0, 3, 2, 1, 0}},
      {"4 bpp, no bits", 4, 1, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"4 bpp flip",
       4,
       1,
       2,
       BMP_WRITE_FLIP_ROWS,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {5, 6, 7, 8, 1, 2, 3, 4}},
      {"4 bpp swap", 4, 1, 1, BMP_WRITE_SWAP_RB, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {"4 bpp unpadded",
       4,
       2,
       1,
       BMP_WRITE_UNPADDED_ROWS,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"4 bpp reverse (ARGB to BGRA)",
       4,
       2,
       1,
       BMP_WRITE_REVERSE_BYTES,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {4, 3, 2, 1, 8, 7, 6, 5}},
      {"4 bpp reverse, then swap",
       4,
       1,
       1,
       BMP_WRITE_REVERSE_BYTES | BMP_WRITE_SWAP_RB,
       {1, 2, 3, 4},
       {2, 3, 4, 1}},
      {"4 bpp flip with no rows", 4, 5, 0, BMP_WRITE_FLIP_ROWS, {}, {}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("o.bmp");
    write_bmp(path, c.input.data(), static_cast<uint32_t>(c.input.size()), c.width, c.height,
              c.bytes_per_pixel, 0, nullptr, c.flags);
    Bytes file = file_bytes(path);
    // One-byte pictures are written without a palette and so get the gray ramp: 54 + 256 * 4 =
    // 1078. The other depths have no table.
    uint32_t off_bits = c.bytes_per_pixel == 1 ? 1078 : 54;
    ASSERT_EQ(file.size(), off_bits + c.file_rows.size());
    EXPECT_EQ(u32_at(file, 2), file.size());     // bfSize
    EXPECT_EQ(u32_at(file, 18), c.width);        // biWidth
    EXPECT_EQ(u32_at(file, 22), c.height);       // biHeight
    EXPECT_EQ(file[28], 8 * c.bytes_per_pixel);  // biBitCount
    EXPECT_EQ(Bytes(file.begin() + off_bits, file.end()), c.file_rows);

    DecodeResult back = decode_bmp_file(path, 0);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.picture.width, c.width);
    EXPECT_EQ(back.picture.height, c.height);
    EXPECT_EQ(back.picture.bytes_per_pixel, c.bytes_per_pixel);
    EXPECT_EQ(back.picture.stride * back.picture.height, back.picture.size);
    ASSERT_EQ(back.picture.size, c.file_rows.size());
    // Compared with the rows in the file and not with the input: the reader does not undo flips or
    // swaps, so a changed picture comes back changed.
    EXPECT_EQ(Bytes(back.picture.pixels.get(), back.picture.pixels.get() + back.picture.size),
              c.file_rows);
  }
}

TEST(BmpWriterTest, PaletteRoundTrip) {
  ScratchDir dir;
  std::string path = dir.file("pal.bmp");
  std::array<uint32_t, 256> palette{};
  for (uint32_t i = 0; i < 16; ++i)
    palette[i] = 0x00102030 + i;
  const uint8_t pixels[8] = {0, 15, 7, 0, 3, 2, 1, 0};
  // The count of 16 is stored in the header, which is how the reader can return 16 and not the 256
  // it assumes for 0.
  write_bmp(path, pixels, 8, 3, 2, 1, 16, &palette, 0);

  DecodeResult back = decode_bmp_file(path, 0);
  ASSERT_EQ(back.error, "");
  EXPECT_EQ(back.picture.palette_count, 16u);
  for (uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(back.picture.palette[i], palette[i]);
  EXPECT_EQ(Bytes(back.picture.pixels.get(), back.picture.pixels.get() + 8),
            Bytes(pixels, pixels + 8));
}

TEST(BmpWriterTest, FileTakesBackslashPathsAndNewFilePermissions) {
  ScratchDir dir;
  const uint8_t pixels[4] = {1, 2, 3, 0};
  // The backslash has to act as a separator; otherwise the file would get a name containing it and
  // the stat of w.bmp below would fail.
  write_bmp(dir.path() + "\\w.bmp", pixels, 4, 1, 1, 3, 0, nullptr, 0);
  struct stat info;
  ASSERT_EQ(stat(dir.file("w.bmp").c_str(), &info), 0);
  // umask can be read only by setting it, so the old value is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 this is 0644. It also shows that the finished file does not keep tighter
  // permissions from a temporary one.
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(file_bytes(dir.file("w.bmp")).size(), 58u);
}

TEST(BmpWriterDeathTest, MissingDirectoryIsAnOpenFailure) {
  ScratchDir dir;
  std::string path = dir.file("missing/a.bmp");
  const uint8_t pixels[4] = {1, 2, 3, 0};
  EXPECT_EXIT(write_bmp(path, pixels, 4, 1, 1, 3, 0, nullptr, 0), testing::ExitedWithCode(255),
              "^Could not open " + path + " \\(No such file or directory\\)\n$");
}

// A write that fails part-way (here the file size limit, as a full disk would) is reported and
// leaves neither a truncated picture nor a temporary file; the old picture stays.
TEST(BmpWriterDeathTest, FailedWriteLeavesTheOldFileAlone) {
  ScratchDir dir;
  std::string path = dir.file("a.bmp");
  const uint8_t small[4] = {1, 2, 3, 0};
  write_bmp(path, small, 4, 1, 1, 3, 0, nullptr, 0);
  Bytes before = file_bytes(path);

  // 16384 bytes of pixels, well past the 1000-byte limit set below, so the write must fail after
  // the file has been started.
  Bytes large(64 * 64 * 4, 7);
  // The block runs in a child process, so neither the limit nor the signal setting reaches the
  // other tests. SIGXFSZ would end the child by default; ignored, it lets the write fail with an
  // error that write_bmp can report.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        write_bmp(path, large.data(), static_cast<uint32_t>(large.size()), 64, 64, 4, 0, nullptr,
                  0);
      },
      testing::ExitedWithCode(255), "^Could not write " + path + " \\(File too large\\)\n$");
  EXPECT_EQ(file_bytes(path), before);
  size_t entries = 0;
  // Counts everything in the folder, so a leftover temporary file is found whatever its name is.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Sizes that a BMP file cannot hold are refused before anything is allocated or written.
TEST(BmpWriterDeathTest, PictureTooLargeForABmpFile) {
  // The calls pass a null pixel pointer and a size of 0, so the refusal has to come from the
  // dimensions before any pixel is read. In 32-bit arithmetic 65536 x 65536 x 4 would wrap to 0
  // and look like an empty picture.
  ScratchDir dir;
  std::string path = dir.file("big.bmp");
  // biWidth is signed: 2^31 does not fit.
  EXPECT_EXIT(write_bmp(path, nullptr, 0, 0x80000000u, 1, 3, 0, nullptr, 0),
              testing::ExitedWithCode(255),
              std::string("^") + path + ": picture too large for a BMP file");
  // 65536 x 65536 x 4 bytes is 16 GiB of rows, far past bfSize's 32 bits.
  EXPECT_EXIT(write_bmp(path, nullptr, 0, 65536, 65536, 4, 0, nullptr, BMP_WRITE_FLIP_ROWS),
              testing::ExitedWithCode(255),
              std::string("^") + path + ": picture too large for a BMP file");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
