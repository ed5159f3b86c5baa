#include "codecs/png_writer.h"

#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "codecs/bmp_writer.h"
#include "codecs/codec_registry.h"
#include "codecs/png_round_trip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes that differ from pixel to pixel and channel to channel, padding included.
Bytes varied_bytes(size_t count, uint32_t seed) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

uint32_t stride_of(uint32_t width, uint32_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 3) & ~3u;
}

// A record holding a copy of `pixels`; without a colour table, the grey ramp, as the writers'
// callers give it.
Raster raster_of(const Bytes& pixels, uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                 uint32_t palette_count = 0, const std::array<uint32_t, 256>* palette = nullptr) {
  Raster raster;
  raster.size = static_cast<uint32_t>(pixels.size());
  raster.pixels = std::make_unique<uint8_t[]>(std::max<size_t>(pixels.size(), 1));
  std::copy(pixels.begin(), pixels.end(), raster.pixels.get());
  raster.width = width;
  raster.height = height;
  raster.bytes_per_pixel = bytes_per_pixel;
  raster.stride = static_cast<uint32_t>(row_stride(width, bytes_per_pixel));
  raster.palette = palette != nullptr ? *palette : grey_colour_table();
  raster.palette_count = palette_count;
  return raster;
}

// prepare_png and the commit, as the programs run them; the report's text on failure.
std::string write_png(const std::string& path, const Bytes& pixels, uint32_t width, uint32_t height,
                      uint32_t bytes_per_pixel, uint32_t palette_count = 0,
                      const std::array<uint32_t, 256>* palette = nullptr,
                      const std::string& beneath = "") {
  PreparedOutput prepared;
  Report report;
  if (!prepare_png(raster_of(pixels, width, height, bytes_per_pixel, palette_count, palette),
                   OutputTarget{path, beneath, 0}, &prepared, &report)) {
    EXPECT_TRUE(report.failed);
    std::string text;
    for (const ReportLine& line : report.lines) {
      EXPECT_EQ(line.stream, Stream::err);
      text += line.text;
    }
    return text;
  }
  OutputResult committed = commit_output_file(&prepared);
  EXPECT_TRUE(committed.ok());
  return "";
}

// The BMP file of the same picture, written by the BMP writer: what every PNG sample must equal.
Bytes bmp_of(const ScratchDir& dir, const Bytes& pixels, uint32_t width, uint32_t height,
             uint32_t bytes_per_pixel, uint32_t palette_count = 0,
             const std::array<uint32_t, 256>* palette = nullptr) {
  const std::string path = dir.file("reference.bmp");
  write_bmp(path, pixels.data(), static_cast<uint32_t>(pixels.size()), width, height,
            bytes_per_pixel, palette_count, palette, 0);
  return file_bytes(path);
}

size_t entries_in(const std::string& folder) {
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
    ++entries;
  return entries;
}

// Every pixel and channel of an RGB or RGBA PNG equals the BMP file's: the BMP holds the rows
// bottom-up in blue, green, red(, alpha) order, the PNG top-down in red, green, blue(, alpha).
// Odd widths leave padding at the end of each BMP row, which the PNG must not take for pixels.
TEST(PngWriterTest, TrueColourSamplesEqualTheBmpFile) {
  ScratchDir dir;
  const struct {
    uint32_t width, height, bytes_per_pixel;
  } cases[] = {
      {1, 1, 3}, {1, 3, 3}, {2, 2, 3}, {3, 2, 3},   {5, 4, 3},  {7, 1, 3},  // 3 bytes: padded rows
      {1, 1, 4}, {3, 2, 4}, {5, 3, 4}, {64, 48, 4}, {61, 7, 3},             // 4 bytes: never padded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.bytes_per_pixel));
    const uint32_t stride = stride_of(c.width, c.bytes_per_pixel);
    const Bytes pixels = varied_bytes(size_t{stride} * c.height, c.width * 7 + c.height);
    const Bytes bmp = bmp_of(dir, pixels, c.width, c.height, c.bytes_per_pixel);
    ASSERT_EQ(write_png(dir.file("a.png"), pixels, c.width, c.height, c.bytes_per_pixel), "");

    const DecodedPng png = decode_png_file(file_bytes(dir.file("a.png")));
    ASSERT_EQ(png.fault, "");
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, c.bytes_per_pixel == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
    ASSERT_EQ(png.rows.size(), c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      const uint8_t* bmp_row = bmp.data() + 54 + size_t{c.height - 1 - y} * stride;
      ASSERT_EQ(png.rows[y].size(), size_t{c.width} * c.bytes_per_pixel);
      for (uint32_t x = 0; x < c.width; ++x) {
        const uint8_t* b = bmp_row + size_t{x} * c.bytes_per_pixel;
        const uint8_t* p = png.rows[y].data() + size_t{x} * c.bytes_per_pixel;
        ASSERT_EQ(p[0], b[2]) << "red at " << x << "," << y;
        ASSERT_EQ(p[1], b[1]) << "green at " << x << "," << y;
        ASSERT_EQ(p[2], b[0]) << "blue at " << x << "," << y;
        if (c.bytes_per_pixel == 4) {
          ASSERT_EQ(p[3], b[3]) << "alpha at " << x << "," << y;
        }
      }
    }
  }
}

// A 1-byte picture becomes a palette PNG with the colour table the BMP file stores and the
// same indices; where the pixels use entries past that table, the table grows with the gray
// ramp that the BMP writer fills it with.
TEST(PngWriterTest, PalettePicturesKeepTheBmpColourTableAndIndices) {
  ScratchDir dir;
  std::array<uint32_t, 256> palette{};
  for (uint32_t i = 0; i < 256; ++i)
    palette[i] = 0x00102030u + i * 0x00030507u;  // bytes blue, green, red, reserved
  const struct {
    uint32_t palette_count;
    bool with_palette;
    uint8_t largest_index;
    size_t png_entries;
  } cases[] = {
      {16, true, 15, 16},    // the caller's 16 entries
      {0, true, 200, 256},   // 0 means all 256
      {0, false, 255, 256},  // no table: the gray ramp
      {4, true, 9, 10},      // entries 4 to 9 are used too: gray ramp entries added
  };
  const uint32_t width = 5, height = 3, stride = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.palette_count);
    Bytes pixels(size_t{stride} * height, 0xEE);  // padding bytes past the 5 indices
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x)
        pixels[y * stride + x] = static_cast<uint8_t>((x * 3 + y * 5) % (c.largest_index + 1));
    }
    pixels[0] = c.largest_index;
    const std::array<uint32_t, 256>* table = c.with_palette ? &palette : nullptr;
    const Bytes bmp = bmp_of(dir, pixels, width, height, 1, c.palette_count, table);
    ASSERT_EQ(write_png(dir.file("p.png"), pixels, width, height, 1, c.palette_count, table), "");

    const DecodedPng png = decode_png_file(file_bytes(dir.file("p.png")));
    ASSERT_EQ(png.fault, "");
    EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(png.bit_depth, 8);
    ASSERT_EQ(png.palette.size(), c.png_entries);
    const size_t bmp_entries = (u32_at(bmp, 10) - 54) / 4;
    for (size_t i = 0; i < png.palette.size(); ++i) {
      SCOPED_TRACE(i);
      uint8_t blue = static_cast<uint8_t>(i), green = blue, red = blue;  // the gray ramp
      if (i < bmp_entries) {
        blue = bmp[54 + i * 4];
        green = bmp[54 + i * 4 + 1];
        red = bmp[54 + i * 4 + 2];
      }
      EXPECT_EQ(png.palette[i].red, red);
      EXPECT_EQ(png.palette[i].green, green);
      EXPECT_EQ(png.palette[i].blue, blue);
    }
    const size_t offset = u32_at(bmp, 10);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* bmp_row = bmp.data() + offset + size_t{height - 1 - y} * stride;
      EXPECT_EQ(png.rows[y], Bytes(bmp_row, bmp_row + width)) << "row " << y;
    }
  }
}

// "png" is a preparer only: Image::save, which looks up writers, still finds none for it.
TEST(PngWriterTest, RegisteredAsPreparerOnly) {
  const ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  EXPECT_EQ(registry.find_preparer("png"), &prepare_png);
  EXPECT_EQ(registry.find_writer("png"), nullptr);
}

// Failures come back as one line naming the target, and leave nothing in the folder.
TEST(PngWriterTest, FailuresLeaveNoFile) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("merged"));
  const Bytes rgb = varied_bytes(8, 1);
  const struct {
    std::string path;
    Bytes pixels;
    uint32_t width, height, bytes_per_pixel;
    std::string beneath;
    std::string message;
  } cases[] = {
      // The target's folder is missing.
      {dir.file("missing/a.png"), rgb, 1, 2, 3, "",
       "Could not open " + dir.file("missing/a.png") + " (No such file or directory)\n"},
      // The name climbs out of its confining folder.
      {dir.file("merged/../a.png"), rgb, 1, 2, 3, dir.file("merged"),
       dir.file("merged/../a.png") + ": output name leads outside " + dir.file("merged") + "/\n"},
      // 2 bytes per pixel: no PNG form holds a BMP's 16-bit pixels unchanged.
      {dir.file("merged/a.png"), rgb, 2, 1, 2, "",
       dir.file("merged/a.png") +
           ": pixel size not supported for PNG output (2 x 1, 2 bytes per pixel)\n"},
      // No pixels: a PNG file has at least one row and one column.
      {dir.file("merged/a.png"), rgb, 0, 2, 3, "",
       dir.file("merged/a.png") +
           ": a PNG file cannot hold a picture without pixels (0 x 2, 3 bytes per pixel)\n"},
      // A buffer shorter than its rows is never read past its end.
      {dir.file("merged/a.png"), rgb, 1, 3, 3, "",
       dir.file("merged/a.png") +
           ": pixel buffer shorter than its rows (1 x 3, 3 bytes per pixel)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(
        write_png(c.path, c.pixels, c.width, c.height, c.bytes_per_pixel, 0, nullptr, c.beneath),
        c.message);
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_EQ(entries_in(dir.file("merged")), 0u);
  }
}

// A write that fails part-way (the file size limit, as a full disk would) is reported naming
// the target and leaves neither a truncated file nor a temporary one.
TEST(PngWriterDeathTest, FailedWriteLeavesNoFile) {
  ScratchDir dir;
  const std::string path = dir.file("a.png");
  const Bytes noise = varied_bytes(64 * 64 * 4, 5);  // compresses to far more than 1000 bytes
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        PreparedOutput prepared;
        Report report;
        if (prepare_png(raster_of(noise, 64, 64, 4), OutputTarget{path, "", 0}, &prepared,
                        &report)) {
          exit(0);
        }
        print_report(report);
        exit(3);
      },
      testing::ExitedWithCode(3), "^Could not write " + path + " \\(File too large\\)\n$");
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

// Memory exhaustion while encoding (here the buffer of the filtered rows, 64 MiB) ends as
// std::bad_alloc, and writes nothing.
TEST(PngWriterDeathTest, MemoryExhaustionThrowsBadAlloc) {
  ScratchDir dir;
  const std::string path = dir.file("big.png");
  const uint32_t width = 16000000, height = 1;
  const Raster pixels = raster_of(Bytes(size_t{width} * height * 4, 0), width, height, 4);
  // The child starts afresh, so that a sanitizer's allocator reads the option that lets it
  // fail an allocation instead of ending the process itself.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
  EXPECT_EXIT(
      {
        FILE* statm = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (fscanf(statm, "%lu", &pages) != 1)
          exit(1);
        fclose(statm);
        const rlim_t cap = rlim_t{pages} * sysconf(_SC_PAGESIZE) + (rlim_t{32} << 20);
        rlimit memory;
        memory.rlim_cur = memory.rlim_max = cap;
        setrlimit(RLIMIT_AS, &memory);
        PreparedOutput prepared;
        Report report;
        try {
          prepare_png(pixels, OutputTarget{path, "", 0}, &prepared, &report);
        } catch (const std::bad_alloc&) {
          fprintf(stderr, "bad_alloc\n");
          exit(3);
        }
        exit(0);
      },
      testing::ExitedWithCode(3), "^bad_alloc\n$");
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  GTEST_FLAG_SET(death_test_style, style);
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

// Pictures encoded on several threads at once each come out as they do alone.
TEST(PngWriterTest, ThreadsEncodeAtOnce) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  const uint32_t width = 301, height = 200;
  std::vector<Bytes> pictures;
  for (int t = 0; t < kThreads; ++t)
    pictures.push_back(varied_bytes(size_t{stride_of(width, 3)} * height, 100 + t));
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        failures[t] += write_png(dir.file(std::to_string(t) + "-" + std::to_string(round) + ".png"),
                                 pictures[t], width, height, 3);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], "");
    ASSERT_EQ(write_png(dir.file("alone.png"), pictures[t], width, height, 3), "");
    const Bytes alone = file_bytes(dir.file("alone.png"));
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(file_bytes(dir.file(std::to_string(t) + "-" + std::to_string(round) + ".png")),
                alone);
    }
  }
}

}  // namespace
