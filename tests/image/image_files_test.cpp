/*
 * Checks how a picture is found on disk, matched to a reader by its first bytes, and saved through
 * a writer picked by file extension. The recording fakes do no real decoding or writing: they note
 * their arguments in the global g_call, and the readers hand back a tiny fixed picture, so a test
 * can compare both what the codec was asked and what reached the Image. The codec registry is one
 * shared instance, refilled before each test, so a reader swapped in by one test does not reach
 * the next. Failures that end the process are checked with EXPECT_EXIT, which runs the call in a
 * child process.
 */
#include "image/image_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "codecs/codec_registry.h"
#include "common/temp_folder.h"
#include "image/image.h"

namespace {

// What the fake codecs were last called with.
struct CodecCall {
  std::string codec;
  std::string path;
  // Starts at a value the tests do not expect, so a check for flags 0 cannot pass unless a fake
  // codec was called.
  uint32_t flags = 0xFFFFFFFF;
  // Borrowed from the caller of the writer and compared by address only; it dangles once that
  // image is gone.
  const uint8_t* pixels = nullptr;
  uint32_t size = 0, width = 0, height = 0, bytes_per_pixel = 0, palette_count = 0;
  const std::array<uint32_t, 256>* palette = nullptr;
};
CodecCall g_call;

// Delivers a 1 × 1 4-byte picture whose blue byte tells the readers apart, and a colour table
// of two entries.
void deliver(const char* codec, uint8_t marker, const std::string& path,
             std::unique_ptr<uint8_t[]>* pixels, uint32_t* size, uint32_t* width, uint32_t* height,
             uint32_t* bytes_per_pixel, uint32_t* stride, uint32_t flags, uint32_t* palette_count,
             std::array<uint32_t, 256>* palette) {
  // Starting from a blank record keeps the writer-only fields (pixels, size, palette and so on)
  // from surviving from an earlier save.
  g_call = CodecCall{};
  g_call.codec = codec;
  g_call.path = path;
  g_call.flags = flags;
  *pixels = std::make_unique<uint8_t[]>(4);
  (*pixels)[0] = marker;
  *size = 4;
  *width = 1;
  *height = 1;
  *bytes_per_pixel = 4;
  *stride = 4;
  // The count is written only together with the table, so a caller that passes a palette must pass
  // palette_count as well.
  if (palette != nullptr) {
    (*palette)[0] = 0x00112233;
    (*palette)[1] = 0x00445566;
    *palette_count = 2;
  }
}

// The marker 0x50 must match the first pixel byte that LoadFindsTheFileOrItsVariant expects for
// "png"; likewise 0x42 for the bitmap reader below.
void fake_read_png(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
                   uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
                   uint32_t flags, uint32_t* palette_count, std::array<uint32_t, 256>* palette) {
  deliver("png", 0x50, path, pixels, size, width, height, bytes_per_pixel, stride, flags,
          palette_count, palette);
}

void fake_read_bmp(const std::string& path, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
                   uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
                   uint32_t flags, uint32_t* palette_count, std::array<uint32_t, 256>* palette) {
  deliver("bitmap", 0x42, path, pixels, size, width, height, bytes_per_pixel, stride, flags,
          palette_count, palette);
}

// A reader whose record does not add up: 2 × 2 pixels of 4 bytes in a 4-byte buffer.
void bad_read_bmp(const std::string&, std::unique_ptr<uint8_t[]>* pixels, uint32_t* size,
                  uint32_t* width, uint32_t* height, uint32_t* bytes_per_pixel, uint32_t* stride,
                  uint32_t, uint32_t*, std::array<uint32_t, 256>*) {
  *pixels = std::make_unique<uint8_t[]>(4);
  *size = 4;
  *width = 2;
  *height = 2;
  *bytes_per_pixel = 4;
  *stride = 8;
}

// The writer receives no stride, only the total size, so the test can check the row layout no
// further than that.
void fake_write_bmp(const std::string& path, const uint8_t* pixels, uint32_t size, uint32_t width,
                    uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
                    const std::array<uint32_t, 256>* palette, uint32_t flags) {
  // The values follow the order of the fields in CodecCall, not that of the parameters: flags
  // comes third here but last in the signature. Swapping two uint32_t fields in the struct would
  // still compile and record the wrong values.
  g_call = CodecCall{"bitmap", path,   flags,           pixels,        size,
                     width,    height, bytes_per_pixel, palette_count, palette};
}

const char kPngHead[] = "\x89PNG\r\n\x1a\n";
// The zero byte ends the string when write() turns it into a std::string, so the files made from
// this hold three bytes: B, M and 0x36.
const char kBmpHead[] = "BM\x36\x00";

// Each test runs in a fresh temporary folder that is also the working directory, with the
// fake codecs registered in place of whatever the program links.
class ImageFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes its files
    // without a scratch folder.
    ASSERT_FALSE(folder_.path().empty());
    ImageCodecRegistry& registry = ImageCodecRegistry::instance();
    // Needed on every run because the registry outlives the fixture: this also removes the
    // bad_read_bmp that LoadRefusesARecordThatDoesNotAddUp registers.
    registry.readers.clear();
    registry.writers.clear();
    registry.register_reader("png", fake_read_png);
    registry.register_reader("bitmap", fake_read_bmp);
    registry.register_writer("bitmap", fake_write_bmp);
    // The PNG reader, which recognises its files, is not linked here.
    registry.register_sniffer("png", [](const uint8_t(&head)[kSniffedBytes]) {
      // The whole head has to match, so a file holding just the first three PNG bytes is not taken
      // for a PNG.
      return memcmp(head, kPngHead, kSniffedBytes) == 0;
    });
    g_call = CodecCall{};
  }

  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the code under test opens it. Binary mode keeps the line-end bytes of the PNG
  // head as they are. The parent folder must already exist.
  static void write(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }

  ScratchFolder folder_;
};

// The fixture's death tests run under a name of their own, so that GoogleTest runs them first.
using ImageFilesDeathTest = ImageFilesTest;

TEST_F(ImageFilesTest, LoadFindsTheFileOrItsVariant) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // Name, first bytes.
    const char* asked;
    const char* path;
    const char* codec;
    // Offsets expected from the "+x..y.." part of the file name; both are 0 when the name has no
    // such part or either number cannot be read, as in "foo+x5.png".
    int32_t x, y;
  };
  // The reader follows the content, not the extension: foo.txt and foo.png both go to the bitmap
  // reader when they begin with BM. An entry such as "foo.png/x" exists only to make foo.png a
  // folder.
  const Case kCases[] = {
      {"the file itself", {{"foo.png", kPngHead}}, "foo.png", "./foo.png", "png", 0, 0},
      {"in a folder", {{"dir/foo.png", kPngHead}}, "dir/foo.png", "dir/foo.png", "png", 0, 0},
      {"with a backslash",
       {{"dir/foo.png", kPngHead}},
       "dir\\foo.png",
       "dir\\foo.png",
       "png",
       0,
       0},
      {"a variant with offsets",
       {{"foo+x10y-20.png", kPngHead}},
       "foo.png",
       "./foo+x10y-20.png",
       "png",
       10,
       -20},
      {"a variant with one number",
       {{"foo+x5.png", kPngHead}},
       "foo.png",
       "./foo+x5.png",
       "png",
       0,
       0},
      {"another extension", {{"foo.bmp", kBmpHead}}, "foo.png", "./foo.bmp", "bitmap", 0, 0},
      {"the variant before another extension",
       {{"foo+x1y1.png", kPngHead}, {"foo.bmp", kBmpHead}},
       "foo.png",
       "./foo+x1y1.png",
       "png",
       1,
       1},
      {"the last +x counts",
       {{"a+x1y2+x3y4.png", kPngHead}},
       "a.png",
       "./a+x1y2+x3y4.png",
       "png",
       3,
       4},
      {"white space and signs as scanf reads them",
       {{"b+x 7y+8.png", kPngHead}},
       "b.png",
       "./b+x 7y+8.png",
       "png",
       7,
       8},
      {"a number past 32 bits is not read",
       {{"c+x2147483648y1.png", kPngHead}},
       "c.png",
       "./c+x2147483648y1.png",
       "png",
       0,
       0},
      {"the smallest 32-bit number is",
       {{"d+x-2147483648y0.png", kPngHead}},
       "d.png",
       "./d+x-2147483648y0.png",
       "png",
       INT32_MIN,
       0},
      {"letter case is ignored", {{"FOO.BMP", kBmpHead}}, "foo.png", "./FOO.BMP", "bitmap", 0, 0},
      {"first in the fixed order",
       {{"foo.png", kPngHead}, {"foo.png.bak", kBmpHead}},
       "foo.png",
       "./foo.png",
       "png",
       0,
       0},
      {"a folder named like the picture is never taken",
       {{"foo.png/x", ""}, {"foo+x1y1.png/x", ""}, {"foo.txt", kBmpHead}},
       "foo.png",
       "./foo.txt",
       "bitmap",
       0,
       0},
      {"BM comes before the PNG bytes",
       {{"foo.png", "BM\x89PNG"}},
       "foo.png",
       "./foo.png",
       "bitmap",
       0,
       0},
      {"two bytes of BM are enough", {{"foo.png", "BM"}}, "foo.png", "./foo.png", "bitmap", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The index comes from the address of c, so c must stay a reference into kCases. A folder per
    // case keeps one case's files from matching as variants in the next.
    std::filesystem::path folder = std::filesystem::current_path() / std::to_string(&c - kCases);
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    for (const auto& [name, bytes] : c.files) {
      // A bare file name has an empty parent path; "." stands in for it and already exists, so
      // nothing is created.
      std::filesystem::create_directories(std::filesystem::path(name).parent_path().empty()
                                              ? "."
                                              : std::filesystem::path(name).parent_path());
      write(name, bytes);
    }

    std::unique_ptr<Image> image = Image::load(c.asked);

    // The name is the path that was found, not the one asked for: asking for foo.png may give
    // "./foo.bmp".
    EXPECT_EQ(image->name, c.path);
    EXPECT_EQ(g_call.codec, c.codec);
    EXPECT_EQ(g_call.path, c.path);
    EXPECT_EQ(g_call.flags, 0u);
    EXPECT_EQ(image->offset_x, c.x);
    EXPECT_EQ(image->offset_y, c.y);
    // The reader's record is handed over as it was delivered.
    EXPECT_EQ(image->width, 1u);
    EXPECT_EQ(image->size, 4u);
    // Checks the buffer itself, independently of g_call: the marker shows which reader filled it.
    EXPECT_EQ(image->pixels[0], std::string(c.codec) == "png" ? 0x50 : 0x42);
    EXPECT_EQ(image->palette_count, 2u);
    EXPECT_EQ(image->palette[1], 0x00445566u);
    // Back to the parent, or the next case's folder would be nested inside this one.
    std::filesystem::current_path(folder.parent_path());
  }
}

TEST_F(ImageFilesTest, FindVariantFileWithoutOffsetOutputs) {
  write("arm+x120y-35.png", kPngHead);
  EXPECT_EQ(find_variant_file("arm"), "./arm+x120y-35.png");
  // 99 rather than 0, since a lookup that wrongly reset the offsets to 0 would otherwise go
  // unnoticed.
  int32_t x = 99;
  int32_t y = 99;
  EXPECT_EQ(find_variant_file("leg", &x, &y), "");
  EXPECT_EQ(x, 99);  // Nothing found: the offsets stay untouched.
  EXPECT_EQ(y, 99);
  // With no match the asked name comes back unchanged, without a "./" in front.
  EXPECT_EQ(resolve_source_path("leg.png", &x, &y), "leg.png");
}

TEST_F(ImageFilesDeathTest, LoadEndsTheProcessWhenNoReaderFits) {
  struct Case {
    const char* what;
    // Null creates nothing, and a trailing slash creates a folder instead of a file.
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped dots and brackets; the anchors at both
  // ends demand that nothing else is printed to stderr. The path shown is the file that was found,
  // so asking for foo.png reports ./foo.txt when only that exists.
  const Case kCases[] = {
      {"nothing found", nullptr, "",
       "^Could not open foo\\.png \\(No such file or directory\\)\n$"},
      {"only a text file", "foo.txt", "hello",
       "^\\./foo\\.txt: no image reader for filetype \\[unknown\\]\n$"},
      {"an empty file", "foo.png", "",
       "^\\./foo\\.png: no image reader for filetype \\[unknown\\]\n$"},
      {"one byte of BM", "foo.png", "B",
       "^\\./foo\\.png: no image reader for filetype \\[unknown\\]\n$"},
      {"three PNG bytes", "foo.png", "\x89PN",
       "^\\./foo\\.png: no image reader for filetype \\[unknown\\]\n$"},
      {"only a folder of that name", "foo.png/", "",
       "^Could not open foo\\.png \\(not a regular file\\)\n$"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path folder = std::filesystem::current_path() / std::to_string(&c - kCases);
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    // The null test has to come first, because building a std::string from a null pointer is
    // undefined.
    if (c.name != nullptr && std::string(c.name).ends_with("/"))
      std::filesystem::create_directory(c.name);
    else if (c.name != nullptr)
      write(c.name, c.bytes);
    EXPECT_EXIT(Image::load("foo.png"), testing::ExitedWithCode(255), c.message);
    std::filesystem::current_path(folder.parent_path());
  }
}

TEST_F(ImageFilesDeathTest, LoadRefusesARecordThatDoesNotAddUp) {
  // Takes the place of the fake registered in SetUp. Its record claims 2 rows of 8 bytes, 16 in
  // all, but the buffer holds 4.
  ImageCodecRegistry::instance().register_reader("bitmap", bad_read_bmp);
  write("foo.bmp", kBmpHead);
  EXPECT_EXIT(Image::load("foo.bmp"), testing::ExitedWithCode(255),
              "^\\./foo\\.bmp: picture reader delivered 2 x 2 pixels of 4 bytes in a buffer of 4 "
              "bytes with rows of 8 bytes\n$");
}

TEST_F(ImageFilesTest, SaveChoosesTheWriterByExtension) {
  Image image;
  image.width = 1;
  image.height = 1;
  image.bytes_per_pixel = 3;
  // One pixel of 3 bytes, padded to a 4-byte row.
  image.stride = 4;
  image.size = 4;
  image.pixels = std::make_unique<uint8_t[]>(4);
  image.palette_count = 0;
  // Covers an upper-case extension, a name with two dots, where the last one counts, and a dot in
  // the folder name, which must not be mistaken for the extension. The folder need not exist, as
  // the fake writer creates no file.
  for (const char* name : {"out.BMP", "a.b.bmp", "dir.png/out.bmp"}) {
    SCOPED_TRACE(name);
    image.save(name);
    EXPECT_EQ(g_call.codec, "bitmap");
    EXPECT_EQ(g_call.path, name);
    // Equal addresses show that the writer gets the image's own buffer, not a copy.
    EXPECT_EQ(g_call.pixels, image.pixels.get());
    EXPECT_EQ(g_call.size, 4u);
    EXPECT_EQ(g_call.width, 1u);
    EXPECT_EQ(g_call.height, 1u);
    EXPECT_EQ(g_call.bytes_per_pixel, 3u);
    EXPECT_EQ(g_call.palette_count, 0u);
    EXPECT_EQ(g_call.palette, &image.palette);
    EXPECT_EQ(g_call.flags, 0u);
  }
  // The dot belongs to the folder, so the file has no extension and its type is unknown.
  EXPECT_EXIT(image.save("dir.old/out"), testing::ExitedWithCode(255),
              "^dir\\.old/out: no image writer for filetype \\[unknown\\]\n$");
  // SetUp registers a reader for "png" but no writer, so the type is named in the message and
  // still refused.
  EXPECT_EXIT(image.save("x.png"), testing::ExitedWithCode(255),
              "^x\\.png: no image writer for filetype \\[png\\]\n$");
}

}  // namespace
