#include "codecs/png_reader.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "codecs/bmp_reader.h"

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
    DecodeResult interlaced = read_png_file(suite(name));
    DecodeResult plain = read_png_file(suite("basn" + name.substr(4)));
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
    DecodeResult result = read_png_file(suite(c.file));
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
    DecodeResult result = decode_png("five.png", file);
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
  DecodeResult bmp = read_bmp_file(data_path("bmpsuite/g/rgb24.bmp"), 0);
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
  struct Case {
    std::string path;
    const char* step;
  } cases[] = {
      {dir.file("missing.png"), "fopen\\(\\)"},
      {dir.path(), "fopen\\(\\)"},               // a directory is no picture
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
    DecodeResult result = read_png_file(suite(c.file));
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

// A PNG file whose header claims `width` x `height` (8-bit, colour type `colour_type`) and
// whose image data chunk is empty: readers must refuse it before decoding any row.
Bytes claimed_png(uint32_t width, uint32_t height, uint8_t colour_type) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  for (uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      ihdr.push_back(static_cast<uint8_t>(value >> shift));
  }
  ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});  // depth, colour type, methods, interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", {});
  put_chunk(out, "IEND", {});
  return out;
}

TEST(PngReaderTest, PicturesPastTheLimitsFailCleanly) {
  struct Case {
    const char* what;
    uint32_t width;
    uint32_t height;
    uint8_t colour_type;
    bool too_large;  // the program's limit, not libpng's
  } cases[] = {
      {"a side past the program's limit", kMaxImageDimension + 1, 1, 0, true},
      {"16384 x 16384 RGBA is 1 GiB", 16384, 16384, 6, true},
      {"past libpng's own width limit", 2000000, 1, 0, false},
      {"past the PNG format's limit", 0x80000000u, 1, 0, false},
  };
  SilencedStderr quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeResult result = decode_png("big.png", claimed_png(c.width, c.height, c.colour_type));
    EXPECT_EQ(result.error, "big.png: read_png failed setjmp(png_jmpbuf())");
    EXPECT_EQ(result.too_large, c.too_large);
    EXPECT_EQ(result.picture.pixels, nullptr);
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

// A valid file cut at every shorter length fails cleanly every time; whole, the memory and the
// file decoding agree.
TEST(PngReaderTest, TruncatedFilesFailCleanly) {
  for (const char* name : {"basn2c08", "basi3p02", "basi6a16"}) {
    SCOPED_TRACE(name);
    Bytes file = file_bytes(suite(name));
    DecodeResult from_file = read_png_file(suite(name));
    DecodeResult whole = decode_png("cut.png", file);
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(pixel_bytes(whole.picture), pixel_bytes(from_file.picture));
    SilencedStderr quiet;
    for (size_t length = 0; length < file.size(); ++length) {
      DecodeResult cut = decode_png("cut.png", std::span(file.data(), length));
      ASSERT_EQ(cut.error.rfind("cut.png: read_png failed ", 0), 0u) << length;
      ASSERT_EQ(cut.picture.pixels, nullptr) << length;
    }
  }
}

}  // namespace
