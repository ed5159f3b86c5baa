// Frames for the sprite sheets: a frame kept in memory as a composite is written is the frame
// its file gives when read back, in every output format and pixel size; the hold shares
// identical frames, keeps to its capacity and gives bytes back, from many threads at once.

#include "laminor/render/atlas_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/peak_allocation.h"
#include "common/thread_limit.h"
#include "laminor/documents/output_format.h"
#include "laminor/layer_fixture.h"
#include "laminor/outputs/atlas.h"
#include "laminor/outputs/frame_store.h"

namespace {

// A picture of `width` by `height` with `bytes_per_pixel` bytes of seeded noise per pixel; a
// 4-byte picture is premultiplied with a transparent border of `border` pixels, and a 1-byte one
// has a colour table of `entries`.
std::unique_ptr<Image> noise_picture(uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                                     uint32_t seed, uint32_t border = 0, uint32_t entries = 16) {
  auto made = std::make_unique<Image>();
  Image& picture = *made;
  picture.adopt(blank_raster(width, height, bytes_per_pixel));
  picture.name = "picture";
  std::mt19937 random(seed);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = picture.pixels.get() + size_t{y} * picture.stride;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* pixel = row + size_t{x} * bytes_per_pixel;
      if (bytes_per_pixel == 1) {
        pixel[0] = static_cast<uint8_t>(random() % entries);
        continue;
      }
      const bool inside = x >= border && y >= border && x + border < width && y + border < height;
      const uint8_t alpha =
          bytes_per_pixel == 4 && inside ? static_cast<uint8_t>(1 + random() % 255) : 0;
      for (uint32_t c = 0; c < 3; ++c) {
        const uint8_t value = static_cast<uint8_t>(random());
        pixel[c] = bytes_per_pixel == 3 ? value : static_cast<uint8_t>(value * alpha / 255);
      }
      if (bytes_per_pixel == 4)
        pixel[3] = alpha;
    }
  }
  if (bytes_per_pixel == 1) {
    picture.palette_count = entries;
    for (uint32_t i = 0; i < entries; ++i)
      picture.palette[i] = 0x010203u * (i + 1);
  }
  return made;
}

void expect_same_frame(const AtlasFrame& kept, const AtlasFrame& read) {
  EXPECT_EQ(kept.source_width, read.source_width);
  EXPECT_EQ(kept.source_height, read.source_height);
  EXPECT_EQ(kept.trim.x, read.trim.x);
  EXPECT_EQ(kept.trim.y, read.trim.y);
  EXPECT_EQ(kept.trim.w, read.trim.w);
  EXPECT_EQ(kept.trim.h, read.trim.h);
  EXPECT_EQ(kept.bytes_per_pixel, read.bytes_per_pixel);
  EXPECT_EQ(kept.hash, read.hash);
  ASSERT_NE(kept.pixels, nullptr);
  ASSERT_NE(read.pixels, nullptr);
  EXPECT_TRUE(same_atlas_pixels(kept, read));
}

TEST(AtlasFrameTest, AFrameKeptAsWrittenIsTheFrameItsFileGivesBack) {
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel;
    uint32_t border;
  };
  const Case kCases[] = {
      {"4 bytes, trimmed to its visible pixels", 4, 3},
      {"4 bytes, visible to the edge", 4, 0},
      {"3 bytes, opaque", 3, 0},
      {"a colour table", 1, 0},
  };
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  for (const OutputFormatInfo& format : kOutputFormats) {
    if (!format.facts.read_back)
      continue;  // --atlas refuses such a format: its frames are never read back.
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(format.word) + ": " + c.what);
      // Odd widths: rows of 1 and 3 bytes per pixel are padded in the pictures.
      const std::unique_ptr<Image> made = noise_picture(13, 9, c.bytes_per_pixel, 7, c.border);
      const Image& picture = *made;
      const std::string name = std::string("merged/frame") + format.extension;
      PreparedOutput prepared;
      Report report;
      ASSERT_TRUE(
          prepare_picture(picture, format_writer(format.format, {}), name, &prepared, &report));
      ASSERT_TRUE(commit_output_file(&prepared).ok());
      FrameHold hold(1 << 20);
      const AtlasFrame kept = hold.keep(noise_picture(13, 9, c.bytes_per_pixel, 7, c.border));
      AtlasFrame read;
      ASSERT_TRUE(read_atlas_frame(name, &read, &report));
      expect_same_frame(kept, read);
      EXPECT_EQ(kept.trim.w, 13 - 2 * c.border);
    }
  }
}

// Frames read back on workers are the frames read on the calling thread alone, however many
// workers the system starts: the pictures no worker took are read where they are waited for.
// (With none started the read-back waited forever.)
TEST(AtlasFrameTest, FramesAreReadBackWhateverNumberOfWorkersStart) {
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 7; ++i) {
    names.push_back("merged/f" + std::to_string(i) + ".png");
    PreparedOutput prepared;
    Report report;
    ASSERT_TRUE(prepare_picture(*noise_picture(5 + i, 4, 4, i % 3, 1),
                                format_writer(OutputFormat::png, {}), names.back(), &prepared,
                                &report));
    ASSERT_TRUE(commit_output_file(&prepared).ok());
  }
  auto read = [&](unsigned jobs) {
    std::vector<AtlasPicture> pictures;
    for (const std::string& name : names)
      pictures.push_back(AtlasPicture{name, 0, 0, {}, file_stamp_of(name)});
    auto store = std::make_unique<FrameStore>(std::move(pictures));
    Report report;
    EXPECT_TRUE(store->read_all(jobs, &report));
    EXPECT_TRUE(report.lines.empty());
    return store;
  };
  const std::unique_ptr<FrameStore> alone = read(1);
  ASSERT_EQ(alone->frames().size(), 7u);
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << allowed << " workers allowed");
    const ThreadLimit limit(allowed);
    const std::unique_ptr<FrameStore> store = read(4);
    ASSERT_EQ(store->frames().size(), alone->frames().size());
    ASSERT_EQ(store->stored().size(), alone->stored().size());
    for (size_t i = 0; i < store->frames().size(); ++i)
      EXPECT_EQ(store->frames()[i].stored, alone->frames()[i].stored);
    for (size_t i = 0; i < store->stored().size(); ++i)
      expect_same_frame(alone->stored()[i].frame, store->stored()[i].frame);
  }
}

// Frames read back on many workers hold no more than the store's bytes: a picture is read ahead
// only while those before it that are not yet stored leave room for it (counted from its
// file's header), and the frames kept from files stop at half of them; one picture past the
// bytes is read alone. (The read-ahead held two pictures per worker whatever their size, and
// the store kept 256 MiB of frames read back.)
TEST(AtlasFrameTest, FramesReadBackHoldNoMoreThanTheStoresBytes) {
  if (!PeakAllocation::kMeasures)
    GTEST_SKIP() << "allocations are measured under the address sanitizer only";
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 12; ++i) {
    names.push_back("merged/f" + std::to_string(i) + ".bmp");
    PreparedOutput prepared;
    Report report;
    ASSERT_TRUE(prepare_picture(*noise_picture(300, 300, 4, i, 1),
                                format_writer(OutputFormat::bmp, {}), names.back(), &prepared,
                                &report));
    ASSERT_TRUE(commit_output_file(&prepared).ok());
  }
  EXPECT_EQ(frame_read_bytes(names[0], 7), uint64_t{300} * 300 * 8);
  EXPECT_EQ(frame_read_bytes("merged/none.bmp", 7), 7u);
  constexpr uint64_t kFrame = uint64_t{298} * 298 * 4;  // trimmed of its transparent border
  struct Case {
    uint64_t read_bytes;
    int64_t most;
  };
  // A picture read takes 360,000 bytes decoded and its frame 355,216 beside; two fit in 2 MiB.
  for (const Case& c : {Case{uint64_t{4} << 20, 4 << 20}, Case{1, 3 * 360000}}) {
    SCOPED_TRACE(c.read_bytes);
    std::vector<AtlasPicture> pictures;
    for (const std::string& name : names)
      pictures.push_back(AtlasPicture{name, 0, 0, {}, file_stamp_of(name)});
    FrameStore store(std::move(pictures), c.read_bytes);
    Report report;
    int64_t most = 0;
    {
      const PeakAllocation peak;
      ASSERT_TRUE(store.read_all(8, &report));
      most = peak.most();
    }
    EXPECT_LE(most, c.most + (256 << 10));
    ASSERT_EQ(store.stored().size(), 12u);
    for (const StoredFrame& stored : store.stored()) {
      if (stored.frame.pixels != nullptr) {
        EXPECT_EQ(stored.frame.pixels->size, kFrame);
      }
    }
    // The frames past half the bytes are left to be read again when their sheet is drawn.
    size_t kept = 0;
    for (const StoredFrame& stored : store.stored())
      kept += stored.frame.pixels != nullptr ? 1 : 0;
    EXPECT_EQ(kept, std::min<size_t>(12, c.read_bytes / 2 / kFrame));
    Report again;
    const std::shared_ptr<const Image> last = store.take_pixels(11, &again);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->size, kFrame);
  }
}

// Sheets are drawn at once only as far as half the packing's bytes hold them (one at a time
// at least): six frames larger than the sheets, each on a sheet of its own drawn whole for the
// smallest files, hold little more than one sheet when the bytes are few, against six at
// once. (Eight sheets were drawn at once whatever their size.)
TEST(AtlasFrameTest, SheetsDrawnAtOnceHoldNoMoreThanThePackingsBytes) {
  if (!PeakAllocation::kMeasures)
    GTEST_SKIP() << "allocations are measured under the address sanitizer only";
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 6; ++i) {
    names.push_back("merged/s" + std::to_string(i) + ".bmp");
    PreparedOutput prepared;
    Report report;
    ASSERT_TRUE(prepare_picture(*noise_picture(400, 300, 4, 40 + i),
                                format_writer(OutputFormat::bmp, {}), names.back(), &prepared,
                                &report));
    ASSERT_TRUE(commit_output_file(&prepared).ok());
  }
  auto peak_of = [&](uint64_t packing_bytes) {
    std::vector<AtlasPicture> pictures;
    for (const std::string& name : names)
      pictures.push_back(AtlasPicture{name, 0, 0, {}, file_stamp_of(name)});
    AtlasOptions options;
    options.size = 64;
    options.format_settings.png_level = PngCompression::small;
    options.jobs = 8;
    options.packing_bytes = packing_bytes;
    Report report;
    const PeakAllocation peak;
    EXPECT_TRUE(write_pose_atlas("merged/atlas/A+L+1", std::move(pictures), options, &report));
    return peak.most();
  };
  const int64_t one_at_a_time = peak_of(1);
  const int64_t together = peak_of(uint64_t{1} << 30);
  EXPECT_TRUE(std::filesystem::exists("merged/atlas/A+L+1-6.png"));
  EXPECT_LT(one_at_a_time * 3, together);
}

// A picture that is another file when its pose is packed than the one the run wrote is left out
// of the sheets with a warning, whether its frame is held or read back, so that the sheets never
// depend on the memory they were given.
TEST(AtlasFrameTest, APictureChangedSinceTheRunWroteItIsLeftOut) {
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  auto write = [](const std::string& name, uint32_t width, uint32_t seed) {
    PreparedOutput prepared;
    Report report;
    ASSERT_TRUE(prepare_picture(*noise_picture(width, 9, 4, seed, 1),
                                format_writer(OutputFormat::png, {}), name, &prepared, &report));
    ASSERT_TRUE(commit_output_file(&prepared).ok());
  };
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "read back");
    write("merged/a.png", 13, 1);
    write("merged/b.png", 11, 2);
    FrameHold hold(1 << 20);
    std::vector<AtlasPicture> pictures;
    for (const char* name : {"merged/a.png", "merged/b.png"}) {
      AtlasPicture picture{name, 0, 0, {}, file_stamp_of(name)};
      if (held)
        picture.frame = hold.keep(noise_picture(name[7] == 'a' ? 13 : 11, 9, 4, 1, 1));
      pictures.push_back(std::move(picture));
    }
    write("merged/b.png", 17, 3);  // Replaced after the run wrote it.
    FrameStore store(std::move(pictures));
    Report report;
    ASSERT_TRUE(store.read_all(held ? 1 : 2, &report));
    ASSERT_EQ(store.frames().size(), 1u);
    EXPECT_EQ(store.frames()[0].picture->output_name, "merged/a.png");
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.lines[0].text,
              "merged/b.png: warning: the picture changed after this run wrote it; it is left out "
              "of the sheets\n");
  }
}

TEST(AtlasFrameTest, TheHoldSharesIdenticalFramesAndKeepsToItsCapacity) {
  const uint64_t frame_bytes = 20 * 10 * 4;
  FrameHold hold(2 * frame_bytes);
  std::unique_ptr<Image> one_byte_off = noise_picture(20, 10, 4, 1);
  one_byte_off->pixels[5 * one_byte_off->stride + 8] ^= 1;
  {
    const AtlasFrame a = hold.keep(noise_picture(20, 10, 4, 1));
    const AtlasFrame b = hold.keep(noise_picture(20, 10, 4, 1));
    ASSERT_NE(a.pixels, nullptr);
    EXPECT_EQ(a.pixels, b.pixels) << "identical frames share one copy";
    EXPECT_EQ(hold.held_bytes(), frame_bytes);
    const AtlasFrame c = hold.keep(std::move(one_byte_off));
    ASSERT_NE(c.pixels, nullptr);
    EXPECT_NE(c.pixels, a.pixels);
    EXPECT_FALSE(same_atlas_pixels(a, c));
    EXPECT_EQ(hold.held_bytes(), 2 * frame_bytes);
    // Full: a third distinct frame is not kept, but one identical to a held frame still is.
    const AtlasFrame d = hold.keep(noise_picture(20, 10, 4, 2));
    EXPECT_EQ(d.pixels, nullptr);
    EXPECT_EQ(hold.keep(noise_picture(20, 10, 4, 1)).pixels, a.pixels);
    EXPECT_EQ(hold.held_bytes(), 2 * frame_bytes);
  }
  EXPECT_EQ(hold.held_bytes(), 0u) << "the last frame gives its bytes back";
  EXPECT_NE(hold.keep(noise_picture(20, 10, 4, 2)).pixels, nullptr);

  // The same colours from 3 bytes and from 4 opaque bytes are not the same frame.
  std::unique_ptr<Image> made_three = noise_picture(4, 4, 3, 5);
  const Image& three = *made_three;
  auto made_four = std::make_unique<Image>();
  Image& four = *made_four;
  four.adopt(blank_raster(4, 4, 4));
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      memcpy(four.pixels.get() + y * four.stride + x * 4,
             three.pixels.get() + y * three.stride + x * 3, 3);
      four.pixels[y * four.stride + x * 4 + 3] = 255;
    }
  }
  const AtlasFrame from_three = hold.keep(std::move(made_three));
  const AtlasFrame from_four = hold.keep(std::move(made_four));
  EXPECT_NE(from_three.pixels, from_four.pixels);
  EXPECT_EQ(memcmp(from_three.pixels->pixels.get(), from_four.pixels->pixels.get(), 64), 0);
  EXPECT_FALSE(same_atlas_pixels(from_three, from_four));

  // What cannot be a frame is not kept, and reading it back names it.
  auto empty = std::make_unique<Image>();
  empty->name = "merged/empty.png";
  AtlasFrame none;
  Report report;
  EXPECT_FALSE(make_atlas_frame(*empty, &none, &report));
  EXPECT_EQ(hold.keep(std::move(empty)).pixels, nullptr);
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0].text,
            "merged/empty.png: a picture of no pixels cannot go into an atlas\n");
}

// Workers keep frames at once, as a run's do: identical pictures end up sharing held pixels or
// held by none, and every byte is given back.
TEST(AtlasFrameTest, ManyThreadsKeepFramesAtOnce) {
  const uint64_t frame_bytes = 24 * 16 * 4;
  FrameHold hold(5 * frame_bytes);
  std::vector<std::vector<AtlasFrame>> kept(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 64; ++i)
        kept[t].push_back(hold.keep(noise_picture(24, 16, 4, static_cast<uint32_t>((t + i) % 8))));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_LE(hold.held_bytes(), 5 * frame_bytes);
  for (const std::vector<AtlasFrame>& frames : kept) {
    for (const AtlasFrame& frame : frames) {
      if (frame.pixels != nullptr) {
        EXPECT_EQ(frame.hash, frame_hash(*frame.pixels, 4));
      }
    }
  }
  kept.clear();
  EXPECT_EQ(hold.held_bytes(), 0u);
}

}  // namespace
