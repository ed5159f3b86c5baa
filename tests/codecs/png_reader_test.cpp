#include "codecs/png_reader.h"

#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "codecs/bmp_reader.h"
#include "codecs/codec_registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pixel_bytes(const DecodedPicture& picture) {
  return Bytes(picture.pixels.get(), picture.pixels.get() + picture.size);
}

std::string suite(const std::string& name) {
  return data_path("pngsuite/" + name + ".png");
}

// The out-arguments of a reader, filled through the registered entry point.
struct ReaderOutput {
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t size = 0, width = 0, height = 0, bytes_per_pixel = 0, stride = 0;
  uint32_t palette_count = 77;
  std::array<uint32_t, 256> palette;
  ReaderOutput() { palette.fill(0xDEADBEEF); }
  void read(const std::string& path, uint32_t flags = 0) {
    read_png(path, &pixels, &size, &width, &height, &bytes_per_pixel, &stride, flags,
             &palette_count, &palette);
  }
};

// Every interlaced file decodes to the bytes of its non-interlaced twin.
TEST(PngReaderTest, InterlacedFilesMatchTheirTwins) {
  int pairs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_path("pngsuite"))) {
    std::string name = entry.path().stem().string();
    if (name.rfind("basi", 0) != 0)
      continue;
    SCOPED_TRACE(name);
    ++pairs;
    DecodeResult interlaced = decode_png_file(suite(name));
    DecodeResult plain = decode_png_file(suite("basn" + name.substr(4)));
    ASSERT_EQ(interlaced.error, "");
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(interlaced.picture.width, plain.picture.width);
    EXPECT_EQ(interlaced.picture.height, plain.picture.height);
    EXPECT_EQ(interlaced.picture.bytes_per_pixel, plain.picture.bytes_per_pixel);
    EXPECT_EQ(interlaced.picture.stride, plain.picture.stride);
    EXPECT_EQ(interlaced.picture.size, plain.picture.stride * plain.picture.height);
    EXPECT_EQ(pixel_bytes(interlaced.picture), pixel_bytes(plain.picture));
  }
  EXPECT_EQ(pairs, 15);
}

// Pixels at known places: the file's samples (read off the files by hand), delivered
// blue-green-red(-alpha), one byte per sample, the file's top row last in the buffer.
TEST(PngReaderTest, SuitePixelsAtKnownPlaces) {
  struct Case {
    const char* file;
    uint32_t bytes_per_pixel;
    uint32_t x, y;  // y counted from the file's top row
    Bytes samples;  // in the file's order: grey(, alpha) or red, green, blue(, alpha)
  } cases[] = {
      {"basn2c08", 3, 0, 0, {255, 255, 255}},
      {"basn2c08", 3, 31, 0, {255, 255, 224}},
      {"basn2c08", 3, 5, 7, {255, 255, 26}},
      {"basn2c08", 3, 0, 31, {31, 31, 31}},
      {"basn2c08", 3, 17, 20, {110, 255, 255}},
      {"basn6a08", 4, 0, 0, {255, 0, 8, 0}},
      {"basn6a08", 4, 31, 0, {255, 0, 8, 255}},
      {"basn6a08", 4, 5, 7, {255, 223, 7, 41}},
      {"basn6a08", 4, 0, 31, {0, 32, 255, 0}},
      {"basn3p08", 1, 0, 0, {165}},  // palette files give indices
      {"basn3p08", 1, 31, 0, {254}},
      {"basn3p08", 1, 5, 7, {61}},
      {"basn3p08", 1, 31, 31, {80}},
      {"basn0g08", 1, 31, 0, {31}},
      {"basn0g08", 1, 5, 7, {229}},
      {"basn4a08", 2, 31, 0, {255, 255}},
      {"basn4a08", 2, 5, 7, {197, 41}},
      {"basn2c16", 3, 5, 7, {214, 198, 0}},  // 16-bit samples: their high byte
      {"basn2c16", 3, 17, 20, {115, 90, 49}},
      {"basn6a16", 4, 5, 7, {255, 231, 0, 82}},
      {"basn6a16", 4, 17, 20, {85, 0, 170, 181}},
      {"basn0g01", 1, 0, 0, {1}},  // 1, 2 and 4-bit samples unpacked, not scaled
      {"basn0g01", 1, 31, 0, {0}},
      {"basn0g02", 1, 31, 0, {3}},
      {"basn0g02", 1, 5, 7, {2}},
      {"basn0g02", 1, 17, 20, {1}},
      {"basn3p04", 1, 0, 0, {8}},
      {"basn3p04", 1, 5, 7, {12}},
      {"basn3p04", 1, 31, 31, {11}},
      {"tbrn2c08", 3, 5, 7, {117, 117, 117}},  // tRNS is not applied: no alpha
      {"tbrn2c08", 3, 0, 0, {255, 255, 255}},
      {"tbbn3p08", 1, 5, 7, {43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
    DecodeResult result = decode_png_file(suite(c.file));
    ASSERT_EQ(result.error, "");
    const DecodedPicture& picture = result.picture;
    ASSERT_EQ(picture.width, 32u);
    ASSERT_EQ(picture.height, 32u);
    ASSERT_EQ(picture.bytes_per_pixel, c.bytes_per_pixel);
    ASSERT_EQ(picture.stride, 32 * c.bytes_per_pixel);
    ASSERT_EQ(picture.size, picture.stride * 32);
    const uint8_t* pixel =
        picture.pixels.get() + (31 - c.y) * picture.stride + c.x * c.bytes_per_pixel;
    Bytes want = c.samples;
    if (c.bytes_per_pixel >= 3)
      std::swap(want[0], want[2]);
    EXPECT_EQ(Bytes(pixel, pixel + c.bytes_per_pixel), want);
  }
}

// A 5 x 3 picture written by libpng's simplified writer from hand-set samples.
Bytes encode_png(uint32_t format, const Bytes& samples) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 5;
  image.height = 3;
  image.format = format;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
    return {};
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, samples.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
  }
  out.resize(size);
  return out;
}

TEST(PngReaderTest, WidthFiveRowsArePaddedBottomUpBlueGreenRed) {
  struct Case {
    uint32_t format;
    uint32_t bytes_per_pixel;
    uint32_t stride;
  } cases[] = {
      {PNG_FORMAT_RGB, 3, 16},  // 15 pixel bytes and one padding byte
      {PNG_FORMAT_RGBA, 4, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes_per_pixel);
    // Sample value: 100 x row + 10 x column + channel (red 0, green 1, blue 2, alpha 3).
    Bytes samples;
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 5; ++column) {
        for (uint32_t channel = 0; channel < c.bytes_per_pixel; ++channel) {
          samples.push_back(static_cast<uint8_t>(100 * row + 10 * column + channel));
        }
      }
    }
    Bytes file = encode_png(c.format, samples);
    DecodeResult result = decode_png("five.png", bytes_source(file));
    ASSERT_EQ(result.error, "");
    const DecodedPicture& picture = result.picture;
    EXPECT_EQ(picture.width, 5u);
    EXPECT_EQ(picture.height, 3u);
    EXPECT_EQ(picture.bytes_per_pixel, c.bytes_per_pixel);
    EXPECT_EQ(picture.stride, c.stride);
    ASSERT_EQ(picture.size, c.stride * 3);
    // Buffer row 0 is the file's bottom row (2), row 2 its top row (0).
    const uint8_t* row0 = picture.pixels.get();
    EXPECT_EQ(Bytes(row0, row0 + 3), (Bytes{202, 201, 200}));
    const uint8_t* last = picture.pixels.get() + 2 * c.stride + 4 * c.bytes_per_pixel;
    EXPECT_EQ(Bytes(last, last + 3), (Bytes{42, 41, 40}));
    if (c.bytes_per_pixel == 4) {
      EXPECT_EQ(last[3], 43);
    } else {
      for (uint32_t row = 0; row < 3; ++row)
        EXPECT_EQ(picture.pixels[row * 16 + 15], 0);
    }
    EXPECT_EQ(picture.pixels[1 * c.stride + 2 * c.bytes_per_pixel], 122);  // (2, 1): blue
  }
}

TEST(PngReaderTest, PaletteFileLeavesTheCallersColourTable) {
  ReaderOutput out;
  out.read(suite("basn3p08"));
  EXPECT_EQ(out.bytes_per_pixel, 1u);
  EXPECT_EQ(out.palette_count, 77u);
  EXPECT_EQ(out.palette[0], 0xDEADBEEF);
  EXPECT_EQ(out.pixels[31 * 32], 165);  // (0, 0)
}

// A name whose lower-cased form holds ".bmp" anywhere goes to the BMP reader, with the flags and
// without a colour table.
TEST(PngReaderTest, BmpNamesAreHandedOver) {
  ScratchDir dir;
  std::filesystem::copy_file(data_path("bmpsuite/g/rgb24.bmp"), dir.file("LAYER.BMP.png"));
  ReaderOutput out;
  out.read(dir.file("LAYER.BMP.png"));
  DecodeResult bmp = decode_bmp_file(data_path("bmpsuite/g/rgb24.bmp"), 0);
  EXPECT_EQ(out.bytes_per_pixel, 3u);
  EXPECT_EQ(out.stride, bmp.picture.stride);
  ASSERT_EQ(out.size, bmp.picture.size);
  EXPECT_EQ(Bytes(out.pixels.get(), out.pixels.get() + out.size), pixel_bytes(bmp.picture));

  std::filesystem::create_directory(dir.file("layers.Bmp"));
  std::filesystem::copy_file(data_path("bmpsuite/g/pal8.bmp"), dir.file("layers.Bmp/pic.png"));
  ReaderOutput palette;
  palette.read(dir.file("layers.Bmp/pic.png"));
  EXPECT_EQ(palette.bytes_per_pixel, 1u);
  EXPECT_EQ(palette.palette_count, 77u);
  EXPECT_EQ(palette.palette[0], 0xDEADBEEF);

  ReaderOutput expanded;
  expanded.read(dir.file("layers.Bmp/pic.png"), BMP_READ_EXPAND_PALETTE);
  EXPECT_EQ(expanded.bytes_per_pixel, 3u);
}

TEST(PngReaderDeathTest, HandedOverFailuresAreTheBmpReaders) {
  ScratchDir dir;
  std::filesystem::copy_file(data_path("bmpsuite/g/rgb24.bmp"), dir.file("a.bmp.png"));
  ReaderOutput out;
  EXPECT_EXIT(
      out.read(dir.file("a.bmp.png"), BMP_READ_REJECT_24BIT), testing::ExitedWithCode(255),
      std::string("^") + dir.file("a.bmp.png") + ": Unsupported color depth \\(24-bit\\)\n$");
}

// The failure line goes to standard output (only that stream reaches the check here).
TEST(PngReaderDeathTest, FailuresPrintTheLineOnStandardOutput) {
  ScratchDir dir;
  std::filesystem::copy_file(data_path("bmpsuite/g/rgb24.bmp"), dir.file("x.png"));
  ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* step;
  } cases[] = {
      {dir.file("missing.png"), "fopen\\(\\)"},
      {dir.path(), "fopen\\(\\)"},               // a directory is no picture
      {dir.file("fifo.png"), "fopen\\(\\)"},     // nor a FIFO, opened without waiting
      {dir.file("x.png"), "png_sig_cmp\\(\\)"},  // a BMP file not named as one
      {suite("xhdn0g08"), "setjmp\\(png_jmpbuf\\(\\)\\)"},
  };
  for (const Case& c : cases) {
    ReaderOutput out;
    EXPECT_EXIT(
        {
          check_standard_output_only();
          out.read(c.path);
        },
        testing::ExitedWithCode(255),
        std::string("^") + c.path + ": read_png failed " + c.step + "\n$");
  }
}

// Every corrupt suite file fails with the line naming the step that met the fault.
TEST(PngReaderTest, CorruptSuiteFilesFail) {
  struct Case {
    const char* file;
    const char* step;
  } cases[] = {
      {"xs1n0g01", "png_sig_cmp()"},  // signature byte 1 damaged
      {"xs2n0g01", "png_sig_cmp()"},  // signature byte 2
      {"xs4n0g01", "png_sig_cmp()"},  // signature byte 4
      {"xs7n0g01", "png_sig_cmp()"},  // signature byte 7
      {"xcrn0g04", "png_sig_cmp()"},  // CR/LF damage
      {"xlfn0g04", "png_sig_cmp()"},        {"xhdn0g08", "setjmp(png_jmpbuf())"},  // bad IHDR CRC
      {"xc1n0g08", "setjmp(png_jmpbuf())"},                                        // colour type 1
      {"xc9n2c08", "setjmp(png_jmpbuf())"},                                        // colour type 9
      {"xd0n2c08", "setjmp(png_jmpbuf())"},                                        // bit depth 0
      {"xd3n2c08", "setjmp(png_jmpbuf())"},                                        // bit depth 3
      {"xd9n2c08", "setjmp(png_jmpbuf())"},                                        // bit depth 99
      {"xdtn0g01", "setjmp(png_jmpbuf())"},  // no IDAT: IEND met while reading the header chunks
      {"xcsn0g01", "png_read_image()"},      // bad IDAT CRC, met while decoding
  };
  SilencedStderr quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DecodeResult result = decode_png_file(suite(c.file));
    EXPECT_EQ(result.error, suite(c.file) + ": read_png failed " + c.step);
    EXPECT_FALSE(result.too_large);
    EXPECT_EQ(result.picture.pixels, nullptr);
  }
}

TEST(PngReaderDeathTest, CorruptSuiteFilesEndWithStatus255) {
  for (const auto& entry : std::filesystem::directory_iterator(data_path("pngsuite"))) {
    std::string name = entry.path().filename().string();
    if (name[0] != 'x')
      continue;
    SCOPED_TRACE(name);
    ReaderOutput out;
    EXPECT_EXIT(
        {
          check_standard_output_only();
          out.read(entry.path().string());
        },
        testing::ExitedWithCode(255),
        std::string("^") + entry.path().string() + ": read_png failed [^\n]*\n$");
  }
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  uint32_t length = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(length >> shift));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uint32_t crc =
      static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(data.size() + 4)));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(crc >> shift));
}

Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes compressed(const Bytes& data) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  Bytes out(length);
  EXPECT_EQ(compress(out.data(), &length, data.data(), static_cast<uLong>(data.size())), Z_OK);
  out.resize(length);
  return out;
}

// A PNG file built chunk by chunk: the header for `width` x `height` (8-bit samples, colour
// type `colour_type`, not interlaced), the `extra` chunks, then `rows` (each starting with its
// filter byte) compressed into one image data chunk. Empty `rows` give an empty image data
// chunk: readers must refuse such a picture before decoding any row, or fail while decoding.
struct PngParts {
  uint32_t width = 2;
  uint32_t height = 2;
  uint8_t colour_type = 0;
  std::vector<std::pair<const char*, Bytes>> extra;
  Bytes rows;
};

Bytes make_png(const PngParts& parts) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr = be32(parts.width);
  Bytes height = be32(parts.height);
  ihdr.insert(ihdr.end(), height.begin(), height.end());
  ihdr.insert(ihdr.end(), {8, parts.colour_type, 0, 0, 0});  // depth, colour, methods, interlace
  put_chunk(out, "IHDR", ihdr);
  for (const auto& [type, data] : parts.extra)
    put_chunk(out, type, data);
  put_chunk(out, "IDAT", parts.rows.empty() ? Bytes{} : compressed(parts.rows));
  put_chunk(out, "IEND", {});
  return out;
}

Bytes claimed_png(uint32_t width, uint32_t height, uint8_t colour_type) {
  PngParts parts;
  parts.width = width;
  parts.height = height;
  parts.colour_type = colour_type;
  return make_png(parts);
}

// A 2 x 2 grey picture, rows 10 20 and 30 40 from the top, with the `extra` chunks.
Bytes grey_square(std::vector<std::pair<const char*, Bytes>> extra = {}) {
  PngParts parts;
  parts.extra = std::move(extra);
  parts.rows = {0, 10, 20, 0, 30, 40};
  return make_png(parts);
}

// Pictures are bounded by the bytes they take, not by their sides: the sides go as far as the
// format allows (libpng's own default limit of 1000000 is lifted), the buffer and the table of
// row addresses handed to libpng together up to 512 MiB.
TEST(PngReaderTest, PicturesAreBoundedByBytes) {
  struct Case {
    const char* what;
    uint32_t width;
    uint32_t height;
    uint8_t colour_type;
    const char* step;  // "" when the picture is decoded
    bool too_large;    // the program's limit, not a fault of the file
  } cases[] = {
      {"a 40000-pixel row", 40000, 1, 0, "", false},
      {"a row past libpng's default limit", 1000001, 1, 2, "", false},
      {"a 70000-pixel column", 1, 70000, 6, "", false},
      {"the format's widest row is past the byte limit", 0x7FFFFFFF, 1, 0, "setjmp(png_jmpbuf())",
       true},
      {"16384 x 16384 RGBA is 1 GiB", 16384, 16384, 6, "setjmp(png_jmpbuf())", true},
      // 200 MB of pixels, and 400 MB of row addresses.
      {"the row table counts", 1, 50000000, 0, "setjmp(png_jmpbuf())", true},
      {"past the PNG format's limit", 0x80000000u, 1, 0, "setjmp(png_jmpbuf())", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PngParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.colour_type = c.colour_type;
    const uint32_t channels = c.colour_type == 0 ? 1 : c.colour_type == 2 ? 3 : 4;
    if (!*c.step) {
      // Every row a filter byte and zero samples but for its last sample, which is 7.
      const size_t row = size_t{c.width} * channels + 1;
      parts.rows.assign(row * c.height, 0);
      for (uint32_t r = 1; r <= c.height; ++r)
        parts.rows[row * r - 1] = 7;
    }
    DecodeResult result = decode_png("big.png", bytes_source(make_png(parts)));
    EXPECT_EQ(result.too_large, c.too_large);
    if (*c.step) {
      EXPECT_EQ(result.error, std::string("big.png: read_png failed ") + c.step);
      EXPECT_EQ(result.picture.pixels, nullptr);
      continue;
    }
    ASSERT_EQ(result.error, "");
    const DecodedPicture& picture = result.picture;
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    ASSERT_EQ(picture.stride, (c.width * channels + 3) / 4 * 4);
    ASSERT_EQ(picture.size, picture.stride * c.height);
    // The last sample of each row is 7: grey, blue (stored first in its pixel) or alpha.
    const size_t seven_at = size_t{c.width - 1} * channels + (channels == 4 ? 3 : 0);
    for (uint32_t r = 0; r < c.height; r += 997)
      EXPECT_EQ(picture.pixels[size_t{r} * picture.stride + seven_at], 7) << r;
    EXPECT_EQ(std::count(picture.pixels.get(), picture.pixels.get() + picture.size, 7),
              static_cast<long>(c.height));
  }
  DecodeResult refused = decode_png("big.png", bytes_source(claimed_png(0x7FFFFFFF, 1, 0)));
  EXPECT_EQ(refused.diagnostics,
            std::vector<std::string>{"libpng error: picture too large for this program\n"});
}

// A 141-byte PNG file: the signature, the header of a 1 x 1 grey picture, and a chunk of type
// `type` whose length field claims 0x7FFFFFF0 bytes, of which the file holds the 100 bytes of
// `data` (padded with zeros) and then ends. libpng reads such a chunk while it reads the header
// chunks, and would allocate (and zero) its claimed length before reading a byte of it.
Bytes chunk_bomb(const char* type, Bytes data) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr = be32(1);
  Bytes height = be32(1);
  ihdr.insert(ihdr.end(), height.begin(), height.end());
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // depth 8, grey, deflate, no filter, no interlace
  put_chunk(out, "IHDR", ihdr);
  Bytes length = be32(0x7FFFFFF0);
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), type, type + 4);
  data.resize(100, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A profile chunk's data: the name "icc", the compression method 0, then the compressed first
// bytes of a profile whose header declares `declared` bytes (big-endian, its first field).
Bytes profile_data(uint32_t declared) {
  Bytes header(132, 0);
  Bytes length = be32(declared);
  std::copy(length.begin(), length.end(), header.begin());
  Bytes data = {'i', 'c', 'c', 0, 0};
  Bytes packed = compressed(header);
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

// Files of 141 bytes whose one chunk after the header claims 0x7FFFFFF0 bytes: every kind of
// chunk that libpng reads into a block of its claimed length (text, compressed and
// international text, suggested palette, calibration, scale), a colour profile that claims as
// much, and a chunk of an unknown kind. Decoded on four threads at once, each load refuses the
// block instead of taking 2 GiB: libpng warns and fails with its own lines, and holds a few
// kilobytes at most. The lines are libpng's, as its default handlers print them.
TEST(PngReaderTest, ChunksClaimingGigabytesAreRefusedBeforeAllocation) {
  struct Case {
    const char* type;
    Bytes data;  // the bytes the file holds of the chunk, padded to 100
    std::vector<std::string> diagnostics;
  } cases[] = {
      {"tEXt",
       {'k', 0, 'v'},
       {"libpng warning: tEXt: chunk data is too large\n",
        "libpng warning: tEXt: insufficient memory to read chunk\n",
        "libpng warning: tEXt: out of memory\n",
        // libpng goes on after the chunk's first bytes, where the file's zeros stand.
        "libpng error: [00][00][00][00]: invalid chunk type\n"}},
      {"zTXt",
       {'k', 0, 0},
       {"libpng warning: zTXt: chunk data is too large\n", "libpng error: Read Error\n"}},
      {"iTXt",
       {'k', 0, 0, 0, 0, 0},
       {"libpng warning: iTXt: chunk data is too large\n",
        "libpng warning: iTXt: insufficient memory to read chunk\n", "libpng error: Read Error\n"}},
      {"sPLT",
       {'k', 0, 8},
       {"libpng warning: sPLT: chunk data is too large\n", "libpng error: Read Error\n"}},
      {"pCAL",
       {'k', 0},
       {"libpng warning: pCAL: chunk data is too large\n", "libpng error: Read Error\n"}},
      {"sCAL",
       {1, '1', 0, '1'},
       {"libpng warning: sCAL: chunk data is too large\n", "libpng warning: sCAL: out of memory\n",
        "libpng error: Read Error\n"}},
      {"iCCP",
       profile_data(0x7FFFFFF0),
       {"libpng warning: iCCP: chunk data is too large\n",
        "libpng warning: iCCP: profile 'icc': 7FFFFFF0h: exceeds application limits\n",
        "libpng error: Read Error\n"}},
      {"quUx",
       {},
       {"libpng warning: quUx: chunk data is too large\n", "libpng error: Read Error\n"}},
  };
  constexpr uint64_t kFewKilobytes = 64 * 1024;
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[(i + t * 2) % std::size(cases)];
        const Bytes file = chunk_bomb(c.type, c.data);
        const DecodeResult result = decode_png("bomb.png", bytes_source(file));
        if (file.size() != 141 || result.library_peak_bytes > kFewKilobytes ||
            result.library_peak_bytes == 0 ||
            result.error != "bomb.png: read_png failed setjmp(png_jmpbuf())" ||
            result.diagnostics != c.diagnostics) {
          faults[t].push_back(std::string(c.type) + " held " +
                              std::to_string(result.library_peak_bytes) +
                              " bytes: " + result.error);
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(faults[t], std::vector<std::string>{}) << "thread " << t;
}

// Rows are not chunks: libpng's row buffers may pass the chunk limit (a 12 MB row decodes), but
// not the load limit: a 16-bit row of 40 million pixels, which libpng holds twice at 8 bytes a
// pixel (640 MB), is refused with libpng's own error although its 4-byte picture (160 MB) is
// within the picture limit.
TEST(PngReaderTest, RowBuffersPassTheChunkLimitButNotTheLoadLimit) {
  PngParts wide;
  wide.width = 3000000;
  wide.height = 1;
  wide.colour_type = 6;
  wide.rows.assign(size_t{3000000} * 4 + 1, 0);
  wide.rows.back() = 9;  // the last alpha sample
  DecodeResult decoded = decode_png("wide.png", bytes_source(make_png(wide)));
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.picture.pixels[decoded.picture.size - 1], 9);
  EXPECT_GT(decoded.library_peak_bytes, uint64_t{2} * 12000000);
  EXPECT_LE(decoded.library_peak_bytes, kMaxImageBytes);

  PngParts deep;
  deep.width = 40000000;
  deep.height = 1;
  deep.colour_type = 6;
  Bytes file = make_png(deep);
  file[8 + 8 + 8] = 16;  // 16 bits per sample; the header CRC is put right below
  const Bytes crc = be32(static_cast<uint32_t>(crc32(0, file.data() + 12, 17)));
  std::copy(crc.begin(), crc.end(), file.begin() + 29);
  DecodeResult refused = decode_png("deep.png", bytes_source(file));
  EXPECT_EQ(refused.error, "deep.png: read_png failed setjmp(png_jmpbuf())");
  EXPECT_EQ(refused.diagnostics, std::vector<std::string>{"libpng error: Out of memory\n"});
  EXPECT_LE(refused.library_peak_bytes, kMaxImageBytes);
  EXPECT_EQ(refused.picture.pixels, nullptr);
}

// `text` as a death test pattern that matches it literally.
std::string literal_pattern(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
      pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Crafted files and the lines libpng reports for them.
struct CraftedCase {
  const char* name;
  Bytes file;
  const char* step;  // "" when the picture is decoded
  std::vector<std::string> diagnostics;
};

std::vector<CraftedCase> crafted_cases() {
  Bytes bad_ihdr_crc = grey_square();
  bad_ihdr_crc[8 + 8 + 13] ^= 1;  // the first CRC byte, after the header's 13 data bytes
  Bytes square = grey_square();
  Bytes truncated(square.begin(), square.end() - 12 - 6);  // inside the image data
  return {
      {"bad-gama.png",
       grey_square({{"gAMA", {0, 0, 0xB1, 0x8F, 0}}}),
       "",
       {"libpng warning: gAMA: invalid\n"}},
      {"bad-ihdr-crc.png",
       bad_ihdr_crc,
       "setjmp(png_jmpbuf())",
       {"libpng error: IHDR: CRC error\n"}},
      {"truncated.png", truncated, "png_read_image()", {"libpng error: Read Error\n"}},
      // Two warnings, both kept, in their order.
      {"two-warnings.png",
       grey_square({{"gAMA", {0, 0}}, {"pHYs", {1, 2, 3}}}),
       "",
       {"libpng warning: gAMA: invalid\n", "libpng warning: pHYs: invalid\n"}},
      // A chunk name's bytes that are not letters are shown as hex digits in brackets.
      {"bad-chunk-name.png",
       grey_square({{"a1cd", {}}}),
       "setjmp(png_jmpbuf())",
       {"libpng error: a[31]cd: invalid chunk type\n"}},
  };
}

// libpng's lines come back with the result, each with its line feed, whether the decoding
// succeeds or fails; nothing is printed.
TEST(PngReaderTest, LibpngLinesTravelWithTheResult) {
  ScratchDir dir;
  for (const CraftedCase& c : crafted_cases()) {
    SCOPED_TRACE(c.name);
    write_bytes(dir.file(c.name), c.file);
    testing::internal::CaptureStderr();
    DecodeResult result = decode_png_file(dir.file(c.name));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result.diagnostics, c.diagnostics);
    if (*c.step) {
      EXPECT_EQ(result.error, dir.file(c.name) + ": read_png failed " + c.step);
      continue;
    }
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(pixel_bytes(result.picture), (Bytes{30, 40, 0, 0, 10, 20, 0, 0}));
  }
}

// What libpng's default handlers print while the file is decoded the reader's way: the
// reference for the reader's collected lines.
struct ReferenceRows {
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
};

bool reference_rows(png_structp png, png_infop info, FILE* file, ReferenceRows* out) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_init_io(png, file);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  int bit_depth = png_get_bit_depth(png, info);
  if (bit_depth == 16)
    png_set_strip_16(png);
  if (bit_depth < 8)
    png_set_packing(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_set_bgr(png);
  size_t row_bytes = png_get_rowbytes(png, info);
  out->pixels.resize(row_bytes * png_get_image_height(png, info));
  for (uint32_t i = 0; i < png_get_image_height(png, info); ++i)
    out->rows.push_back(out->pixels.data() + i * row_bytes);
  png_read_image(png, out->rows.data());
  png_read_end(png, nullptr);
  return true;
}

std::string default_handler_output(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr)
    return {};
  uint8_t signature[8] = {};
  std::string printed;
  if (fread(signature, 1, 8, file) == 8 && png_sig_cmp(signature, 0, 8) == 0) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_sig_bytes(png, 8);
    ReferenceRows rows;
    testing::internal::CaptureStderr();
    reference_rows(png, info, file, &rows);
    printed = testing::internal::GetCapturedStderr();
    png_destroy_read_struct(&png, &info, nullptr);
  }
  fclose(file);
  return printed;
}

// The collected lines are byte for byte what libpng's default handlers print, for every file of
// the suite and every crafted one.
TEST(PngReaderTest, CollectedLinesAreWhatTheDefaultHandlersPrint) {
  ScratchDir dir;
  std::vector<std::string> paths;
  for (const CraftedCase& c : crafted_cases()) {
    write_bytes(dir.file(c.name), c.file);
    paths.push_back(dir.file(c.name));
  }
  for (const auto& entry : std::filesystem::directory_iterator(data_path("pngsuite"))) {
    if (entry.path().extension() == ".png")
      paths.push_back(entry.path().string());
  }
  int with_lines = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string printed = default_handler_output(path);
    DecodeResult result = decode_png_file(path);
    std::string collected;
    for (const std::string& line : result.diagnostics) {
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
      EXPECT_EQ(line.back(), '\n');
      collected += line;
    }
    EXPECT_EQ(collected, printed);
    with_lines += !printed.empty();
  }
  EXPECT_GE(with_lines, 10);
}

// A plain run prints libpng's lines on standard error, then (on failure) the failure line on
// standard output, as libpng's own handlers and the reader did when they printed themselves.
TEST(PngReaderDeathTest, PlainRunsPrintLibpngsLinesOnStandardError) {
  ScratchDir dir;
  for (const CraftedCase& c : crafted_cases()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    write_bytes(path, c.file);
    std::string lines;
    for (const std::string& line : c.diagnostics)
      lines += line;
    // Standard error alone, then both streams in the order the bytes left the process.
    const int status = *c.step ? 255 : 0;
    ReaderOutput out;
    EXPECT_EXIT(
        {
          int null = open("/dev/null", O_WRONLY);
          dup2(null, STDOUT_FILENO);
          out.read(path);
          exit(0);
        },
        testing::ExitedWithCode(status), "^" + literal_pattern(lines) + "$");
    std::string both = lines;
    if (*c.step)
      both += path + ": read_png failed " + c.step + "\n";
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          out.read(path);
          exit(0);
        },
        testing::ExitedWithCode(status), "^" + literal_pattern(both) + "$");
  }
}

TEST(PngReaderDeathTest, PictureTooLargeEndsWithTheFailureLine) {
  ScratchDir dir;
  write_bytes(dir.file("big.png"), claimed_png(20000, 20000, 6));
  ReaderOutput out;
  EXPECT_EXIT(
      {
        check_standard_output_only();
        out.read(dir.file("big.png"));
      },
      testing::ExitedWithCode(255),
      std::string("^") + dir.file("big.png") + ": read_png failed setjmp\\(png_jmpbuf\\(\\)\\)\n$");
}

// A file far larger than the reader's read-ahead (image data read in many pieces across it,
// and a text chunk read in one piece longer than it) decodes from disk to the rows it holds,
// as from memory.
TEST(PngReaderTest, LargeFilesReadAcrossTheReadAhead) {
  PngParts parts;
  parts.width = 400;
  parts.height = 400;
  Bytes picture(size_t{400} * 400);  // the grey samples, top row first
  uint32_t seed = 7;
  for (uint8_t& sample : picture) {
    seed = seed * 1103515245 + 12345;
    sample = static_cast<uint8_t>(seed >> 16);  // noise: the image data hardly compresses
  }
  for (uint32_t row = 0; row < 400; ++row) {
    parts.rows.push_back(0);  // filter type None
    parts.rows.insert(parts.rows.end(), picture.begin() + row * 400,
                      picture.begin() + (row + 1) * 400);
  }
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.resize(100000, 'x');
  parts.extra = {{"tEXt", text}};
  const Bytes file = make_png(parts);
  ASSERT_GT(file.size(), 250000u);
  ScratchDir dir;
  write_bytes(dir.file("large.png"), file);

  DecodeResult from_file = decode_png_file(dir.file("large.png"));
  ASSERT_EQ(from_file.error, "");
  EXPECT_EQ(from_file.diagnostics, std::vector<std::string>{});
  ASSERT_EQ(from_file.picture.stride, 400u);
  Bytes bottom_up;
  for (uint32_t row = 400; row-- > 0;)
    bottom_up.insert(bottom_up.end(), picture.begin() + row * 400,
                     picture.begin() + (row + 1) * 400);
  EXPECT_EQ(pixel_bytes(from_file.picture), bottom_up);
  DecodeResult from_memory = decode_png("large.png", bytes_source(file));
  ASSERT_EQ(from_memory.error, "");
  EXPECT_EQ(pixel_bytes(from_memory.picture), bottom_up);
}

// A valid file cut at every shorter length fails cleanly every time; whole, the memory and the
// file decoding agree.
TEST(PngReaderTest, TruncatedFilesFailCleanly) {
  for (const char* name : {"basn2c08", "basi3p02", "basi6a16"}) {
    SCOPED_TRACE(name);
    Bytes file = file_bytes(suite(name));
    DecodeResult from_file = decode_png_file(suite(name));
    DecodeResult whole = decode_png("cut.png", bytes_source(file));
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(pixel_bytes(whole.picture), pixel_bytes(from_file.picture));
    SilencedStderr quiet;
    for (size_t length = 0; length < file.size(); ++length) {
      DecodeResult cut = decode_png("cut.png", std::span<const uint8_t>(file.data(), length));
      ASSERT_EQ(cut.error.rfind("cut.png: read_png failed ", 0), 0u) << length;
      ASSERT_EQ(cut.picture.pixels, nullptr) << length;
    }
  }
}

// Decoding files on several threads at once gives every file the result it gets alone: the
// readers keep nothing between calls that another call could see.
TEST(PngReaderTest, ConcurrentDecodesMatchSingleThreaded) {
  ScratchDir dir;
  std::vector<std::string> paths;
  for (const CraftedCase& c : crafted_cases()) {
    write_bytes(dir.file(c.name), c.file);
    paths.push_back(dir.file(c.name));
  }
  for (const char* folder : {"pngsuite", "bmpsuite/g", "bmpsuite/b"}) {
    for (const auto& entry : std::filesystem::directory_iterator(data_path(folder))) {
      std::string extension = entry.path().extension().string();
      if (extension == ".png" || extension == ".bmp")
        paths.push_back(entry.path().string());
    }
  }
  ASSERT_GT(paths.size(), 80u);
  const ImageDecoder decoder = ImageCodecRegistry::instance().find_decoder("png");
  ASSERT_EQ(decoder, &read_png_picture);

  // Everything a result holds, as one string.
  auto summary = [](const DecodeResult& result) {
    const DecodedPicture& picture = result.picture;
    std::string text = result.error + "|" + std::to_string(result.too_large) +
                       std::to_string(result.error_on_stdout) + "|" + picture.file_kind + "|" +
                       std::to_string(picture.width) + "x" + std::to_string(picture.height) + "x" +
                       std::to_string(picture.bytes_per_pixel) + "/" +
                       std::to_string(picture.stride) + "/" + std::to_string(picture.size) + "|" +
                       std::to_string(picture.palette_count) + "|";
    for (const std::string& line : result.diagnostics)
      text += line;
    if (picture.pixels != nullptr)
      text.append(reinterpret_cast<const char*>(picture.pixels.get()), picture.size);
    return text;
  };
  // The registered decoder of the file at `path`, opened as the programs open a picture.
  auto decode = [decoder](const std::string& path) {
    UniqueFd file(open_path(path, O_RDONLY));
    return decoder(path, ByteSource(file.get()), 0);
  };
  std::vector<std::string> alone;
  for (const std::string& path : paths)
    alone.push_back(summary(decode(path)));

  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at another file, so that different files are decoded at once.
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
          size_t file = (i + t * paths.size() / kThreads) % paths.size();
          if (summary(decode(paths[file])) != alone[file])
            mismatches[t].push_back(paths[file]);
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(mismatches[t], std::vector<std::string>{}) << "thread " << t;
}

// Every decoded picture names the kind of file it came from.
TEST(PngReaderTest, PicturesNameTheirFileKind) {
  struct Case {
    const char* file;
    const char* kind;
  } cases[] = {
      {"basn3p08", "palette PNG"}, {"basn3p01", "palette PNG"}, {"basn0g08", "grey PNG"},
      {"basn0g01", "grey PNG"},    {"basn0g16", "grey PNG"},    {"basn4a08", "grey and alpha PNG"},
      {"basn2c08", "RGB PNG"},     {"tbrn2c08", "RGB PNG"},     {"basn6a16", "RGBA PNG"},
      {"basi6a08", "RGBA PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DecodeResult result = read_png_picture_file(suite(c.file));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.picture.file_kind, c.kind);
  }
  // A handed-over BMP file keeps the BMP reader's kind.
  ScratchDir dir;
  std::filesystem::copy_file(data_path("bmpsuite/g/pal8.bmp"), dir.file("a.bmp.png"));
  EXPECT_EQ(read_png_picture_file(dir.file("a.bmp.png")).picture.file_kind, "8-bit BMP");
}

// Address space a child may still take: a little past what it holds already.
void cap_address_space() {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  ASSERT_EQ(fscanf(statm, "%lu", &pages), 1);
  fclose(statm);
  const rlim_t limit = rlim_t{pages} * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
  rlimit memory{limit, limit};
  setrlimit(RLIMIT_AS, &memory);
}

// Memory exhaustion within the program's limits ends the process through the crash reporter,
// in the PNG reader as everywhere else: the reader's own buffer, libpng's allocations (a 16-bit
// row that libpng holds at 8 bytes per pixel, twice), and the BMP reader's buffer.
TEST(PngReaderDeathTest, MemoryExhaustionEndsThroughTheCrashReporter) {
  ScratchDir dir;
  write_bytes(dir.file("square.png"), claimed_png(8192, 8192, 6));  // 256 MiB of pixels
  PngParts wide;
  wide.width = 16000000;
  wide.height = 1;
  wide.colour_type = 6;
  Bytes wide_file = make_png(wide);
  wide_file[8 + 8 + 8] = 16;  // 16 bits per sample; the header CRC is put right below
  uint32_t crc = static_cast<uint32_t>(crc32(0, wide_file.data() + 12, 17));
  Bytes crc_bytes = be32(crc);
  std::copy(crc_bytes.begin(), crc_bytes.end(), wide_file.begin() + 29);
  write_bytes(dir.file("wide.png"), wide_file);
  {
    // Its header is sound: only the missing image data fails it, once memory is plentiful.
    SilencedStderr quiet;
    DecodeResult unlimited = decode_png_file(dir.file("wide.png"));
    EXPECT_EQ(unlimited.error, dir.file("wide.png") + ": read_png failed png_read_image()");
  }
  Bytes bmp = {
      'B', 'M', 0, 0, 0,    0, 0, 0, 0,    0, 54, 0, 0, 0,  40,
      0,   0,   0, 0, 0x20, 0, 0, 0, 0x20, 0, 0,  1, 0, 32, 0};  // 8192 x 8192, 32-bit: 256 MiB
  bmp.resize(54, 0);
  write_bytes(dir.file("square.bmp"), bmp);

  // The child starts afresh, so that a sanitizer's allocator reads the option that lets it
  // fail an allocation instead of ending the process itself.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* asan = getenv("ASAN_OPTIONS");
  std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
  for (const char* name : {"square.png", "wide.png", "square.bmp"}) {
    SCOPED_TRACE(name);
    std::string path = dir.file(name);
    ReaderOutput out;
    // Nothing may catch the exception on its way out, as in the programs.
    auto read_uncaught = [&]() noexcept { out.read(path); };
    EXPECT_EXIT(
        {
          cap_address_space();
          read_uncaught();
          exit(0);
        },
        testing::ExitedWithCode(254), "^Unhandled exception 0xE06D7363 at 0x[0-9A-F]{8,} ");
  }
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
