// laminor run end to end on small artwork folders that each test builds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/process_runner.h"
#include "laminor/layer_fixture.h"

namespace {

// Runs laminor on define.xml and layers.xml in the working directory, in the C locale, as
// `options` say.
ProcessResult run_laminor(const ProcessOptions& options = {}) {
  return run_process(LAMINOR_PATH, {"define.xml", "layers.xml"}, kShiftJisLocale, options);
}

// Runs blurbex on `container` in the working directory; its exit status.
int run_blurbex(const std::string& container) {
  return run_process(BLURBEX_PATH, {container}).status;
}

struct Part {
  std::string id, src;
};

// A definition document of character `character`, size L, pose 1 with the `defaults`, outfit
// u, hairstyle h and part group g holding `parts`: its pictures are merged/<character>+L+1+u+h+g+
// <part id>.bmp.
void write_definition(const std::vector<std::string>& defaults, const std::vector<Part>& parts,
                      const std::string& character = "A") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
  xml += "<meta class=\"人物\" id=\"" + character + "\"><meta class=\"サイズ\" id=\"L\">\n";
  xml += "<meta class=\"ポーズ\" id=\"1\">\n";
  for (size_t i = 0; i < defaults.size(); ++i)
    xml += "<meta class=\"d\" default=\"" + std::to_string(i) + "\"><meta id=\"" +
           std::to_string(i) + "\" src=\"" + defaults[i] + "\"/></meta>\n";
  xml += "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">\n";
  for (const Part& part : parts)
    xml += "<meta id=\"" + part.id + "\" src=\"" + part.src + "\"/>\n";
  xml += "</meta></meta></meta></meta></meta></meta></root>\n";
  write_file("define.xml", xml);
}

// A layer list document with one layer set holding `layers` (source name, z text).
void write_layer_list(const std::vector<std::pair<std::string, std::string>>& layers) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><layerset>\n";
  for (const auto& [src, z] : layers)
    xml += "<layer src=\"" + src + "\" z=\"" + z + "\"/>\n";
  xml += "</layerset></root>\n";
  write_file("layers.xml", xml);
}

// A layer `stem`.bmp of `rows` with the hot-spot (x, y).
void write_layer(const std::string& stem, const std::vector<std::vector<Pixel>>& rows, int x, int y,
                 uint32_t bytes_per_pixel = 4) {
  write_file(stem + ".bmp", bmp_file(rows, bytes_per_pixel));
  write_file(stem + "+description.txt", hot_spot(x, y));
}

std::vector<std::string> merged_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("merged"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const Pixel kRed = {0, 0, 255, 255};
const Pixel kGreen = {0, 255, 0, 255};
const Pixel kBlue = {255, 0, 0, 255};
const Pixel kClear = {0, 0, 0, 0};

TEST(LaminorRunTest, TwoByTwoCompositeIsWrittenByteForByte) {
  ScratchFolder folder;
  // The canvas, a PNG file (premultiplied colour): red, transparent / (10, 20, 30), (60, 120,
  // 180), all opaque but the transparent one.
  write_png_file("canvas.png", {{kRed, kClear}, {{10, 20, 30, 255}, {60, 120, 180, 255}}});
  write_file("canvas+description.txt", std::string("#hot-spot\n0,0\n"));
  // The layer, a BMP file over the same 2 x 2 pixels, premultiplied at alpha 128 (straight
  // colour: blue 128 / (128 / 255.0) = 255; 100, 50, 25 give 199, 99, 49; red 64 gives 127),
  // and one pixel clear.
  write_layer("veil", {{{128, 0, 0, 128}, {100, 50, 25, 128}}, {kClear, {0, 0, 64, 128}}}, 0, 0);
  write_definition({"veil.png"}, {{"1", "canvas.png"}});
  write_layer_list({{"canvas.png", "0"}, {"veil.png", "1"}});

  const ProcessResult run = run_laminor();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");

  // Result alpha a = 128 + (127 x da) / 255; colour (S x v + D x (255 - v)) / 255 with
  // v = 128 x 255 / a, truncated:
  //  top left, blue 255 over red: a 255, v 128: blue 32640 / 255 = 128, red 32385 / 255 = 127;
  //  top right, over transparent: a 128, v 255: the layer's colour as it is, alpha 128;
  //  bottom left, clear layer pixel: the canvas pixel unchanged;
  //  bottom right, red 127 over (60, 120, 180): 7620 / 255 = 29.9, 15240 / 255 = 59.8,
  //  (16256 + 22860) / 255 = 153.4.
  const std::vector<uint8_t> kExpected = {
      'B', 'M', 70,  0,   0,   0,  // bfType, bfSize 54 + 16
      0,   0,   0,   0,            // reserved
      54,  0,   0,   0,            // bfOffBits
      40,  0,   0,   0,            // biSize
      2,   0,   0,   0,            // biWidth
      2,   0,   0,   0,            // biHeight: bottom row first
      1,   0,   32,  0,            // biPlanes, biBitCount
      0,   0,   0,   0,   0,   0,  0,   0,
      0,   0,   0,   0,  // compression, image size, x resolution
      0,   0,   0,   0,   0,   0,  0,   0,
      0,   0,   0,   0,                       // y resolution, colours used, colours important
      10,  20,  30,  255, 29,  59, 153, 255,  // bottom row
      128, 0,   127, 255, 199, 99, 49,  128,  // top row
  };
  EXPECT_EQ(file_bytes("merged/A+L+1+u+h+g+1.bmp"), kExpected);
}

TEST(LaminorRunTest, CanvasGrowsToHoldEveryLayer) {
  struct Case {
    const char* what;
    int hot_x, hot_y;  // Of the one-pixel layer; the 2 x 2 canvas has (0, 0).
    int32_t width, height;
    int layer_x, layer_y;    // Where the layer pixel lands in the picture.
    int canvas_x, canvas_y;  // Where the canvas's top-left pixel lands.
  };
  const Case kCases[] = {
      {"inside", -1, 0, 2, 2, 1, 0, 0, 0},
      {"left", 1, 0, 3, 2, 0, 0, 1, 0},
      {"up", 0, 1, 2, 3, 0, 0, 0, 1},
      {"right, 2 columns past the edge", -4, -1, 5, 2, 4, 1, 0, 0},
      {"down", -1, -3, 2, 4, 1, 3, 0, 0},
      {"left and up in one step", 2, 1, 4, 3, 0, 0, 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    write_layer("canvas", {{kRed, kRed}, {kRed, kGreen}}, 0, 0);
    write_layer("dot", {{kBlue}}, c.hot_x, c.hot_y);
    write_definition({"dot.png"}, {{"1", "canvas.png"}});
    write_layer_list({{"canvas.png", "0"}, {"dot.png", "1"}});
    const ProcessResult run = run_laminor();
    ASSERT_EQ(run.status, 0) << run.err;
    const WrittenBmp bmp = read_written_bmp("merged/A+L+1+u+h+g+1.bmp");
    ASSERT_EQ(bmp.width, c.width);
    ASSERT_EQ(bmp.height, c.height);
    EXPECT_EQ(bmp.at(c.layer_x, c.layer_y), kBlue);
    EXPECT_EQ(bmp.at(c.canvas_x, c.canvas_y), kRed);
    EXPECT_EQ(bmp.at(c.canvas_x + 1, c.canvas_y + 1), kGreen);
  }
  // Between a canvas and a layer 2 columns past its edge the new pixels stay zero bytes.
  ScratchFolder folder;
  write_layer("canvas", {{kRed}}, 0, 0);
  write_layer("dot", {{kBlue}}, -3, 0);
  write_definition({"dot.png"}, {{"1", "canvas.png"}});
  write_layer_list({{"canvas.png", "0"}, {"dot.png", "1"}});
  ASSERT_EQ(run_laminor().status, 0);
  const WrittenBmp bmp = read_written_bmp("merged/A+L+1+u+h+g+1.bmp");
  ASSERT_EQ(bmp.width, 4);
  EXPECT_EQ(bmp.at(1, 0), kClear);
  EXPECT_EQ(bmp.at(2, 0), kClear);
  EXPECT_EQ(bmp.at(3, 0), kBlue);
}

TEST(LaminorRunTest, LayersAreStackedInAscendingZ) {
  ScratchFolder folder;
  // Three opaque layers over the same pixels, each smaller than the one before: what shows of
  // each tells the order. z 30, 10, 20 draw b, c, a: a on top covers the middle pixel only.
  write_layer("part", {{kClear, kClear, kClear}}, 0, 0);
  write_layer("a", {{kRed}}, -1, 0);
  write_layer("b", {{kGreen, kGreen, kGreen}}, 0, 0);
  write_layer("c", {{kBlue, kBlue}}, -1, 0);
  write_definition({"a.png", "b.png", "c.png"}, {{"1", "part.png"}});
  write_layer_list({{"part.png", "0"}, {"a.png", "30"}, {"b.png", "10"}, {"c.png", "20"}});
  ASSERT_EQ(run_laminor().status, 0);
  const WrittenBmp bmp = read_written_bmp("merged/A+L+1+u+h+g+1.bmp");
  EXPECT_EQ(bmp.at(0, 0), kGreen);
  EXPECT_EQ(bmp.at(1, 0), kRed);
  EXPECT_EQ(bmp.at(2, 0), kBlue);
}

TEST(LaminorRunTest, PartInNoLayerSetIsWrittenAfterAWarning) {
  ScratchFolder folder;
  write_layer("part", {{kRed}}, 0, 0);
  write_definition({}, {{"1", "part.png"}});
  write_layer_list({{"other.png", "0"}});
  const ProcessResult run = run_laminor();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "merged/A+L+1+u+h+g+1.bmp: warning: layer set not found, layer order may be "
            "wrong.\n");
  EXPECT_EQ(read_written_bmp("merged/A+L+1+u+h+g+1.bmp").at(0, 0), kRed);
}

TEST(LaminorRunTest, PictureIsFoundUnderAVariantName) {
  struct Case {
    const char* what;
    const char* file;  // The only picture file for the part foo.png.
    bool png;
    const char* err;  // Empty: written.
  };
  const Case kCases[] = {
      {"position in the name", "foo+x10y-20.png", true, ""},
      {"only a BMP file", "foo.bmp", false, ""},
      {"only a text file", "foo.txt", false, "./foo.txt: no image reader for filetype [unknown]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    if (c.png)
      write_png_file(c.file, {{kRed}});
    else if (std::string(c.file).ends_with(".bmp"))
      write_file(c.file, bmp_file({{kRed}}, 4));
    else
      write_file(c.file, std::string("not a picture\n"));
    write_file("foo+description.txt", std::string("no hot-spot\n"));
    // A layer one pixel to the right of the origin: the part sits on the origin whatever
    // position its file name holds.
    write_layer("dot", {{kBlue}}, -1, 0);
    write_definition({"dot.png"}, {{"1", "foo.png"}});
    write_layer_list({{"foo.png", "0"}, {"dot.png", "1"}});
    const ProcessResult run = run_laminor();
    EXPECT_EQ(run.err, c.err);
    if (*c.err != '\0') {
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(merged_files(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(run.status, 0);
    const WrittenBmp bmp = read_written_bmp("merged/A+L+1+u+h+g+1.bmp");
    ASSERT_EQ(bmp.width, 2);
    ASSERT_EQ(bmp.height, 1);
    EXPECT_EQ(bmp.at(0, 0), kRed);
    EXPECT_EQ(bmp.at(1, 0), kBlue);
  }
}

TEST(LaminorRunTest, FatalErrorInTheWalkKeepsTheEarlierPictures) {
  ScratchFolder folder;
  write_layer("p1", {{kRed}}, 0, 0);
  write_file("p2.bmp", bmp_file({{kRed}}, 4));  // No description file.
  write_layer("p3", {{kRed}}, 0, 0);
  write_definition({}, {{"1", "p1.png"}, {"2", "p2.png"}, {"3", "p3.png"}});
  write_layer_list({{"p1.png", "0"}, {"p2.png", "0"}, {"p3.png", "0"}});
  const ProcessResult run = run_laminor();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Could not open p2+description.txt (No such file or directory)\n");
  EXPECT_EQ(merged_files(), std::vector<std::string>{"A+L+1+u+h+g+1.bmp"});
}

TEST(LaminorRunTest, IdentifiersThatClimbOutOfMergedAreRefused) {
  struct Case {
    const char* character;
    const char* part;
    const char* folder;  // Made beforehand, so that the climb would succeed unchecked.
    const char* err;
  };
  const Case kCases[] = {
      {"A", "/../../x", "A+L+1+u+h+g+",
       "merged/A+L+1+u+h+g+/../../x.bmp: output name leads outside merged/\n"},
      {"..\\..\\x", "1", nullptr,
       "merged/..\\..\\x+L+1+u+h+g+1.bmp: output name leads outside merged/\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    ScratchFolder folder;
    std::filesystem::create_directories("inner/merged");
    std::filesystem::current_path("inner");
    if (c.folder != nullptr)
      std::filesystem::create_directory(std::string("merged/") + c.folder);
    write_layer("part", {{kRed}}, 0, 0);
    write_definition({}, {{c.part, "part.png"}}, c.character);
    write_layer_list({{"part.png", "0"}});
    const ProcessResult run = run_laminor();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists("x.bmp"));
    EXPECT_FALSE(std::filesystem::exists("../x+L+1+u+h+g+1.bmp"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator("merged"))
      EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST(LaminorRunTest, FailedWriteIsReportedAndLeavesNoFile) {
  ScratchFolder folder;
  write_layer("part", std::vector<std::vector<Pixel>>(32, std::vector<Pixel>(32, kRed)), 0, 0);
  write_definition({}, {{"1", "part.png"}});
  write_layer_list({{"part.png", "0"}});
  std::filesystem::create_directory("merged");
  const std::string kTarget = "merged/A+L+1+u+h+g+1.bmp";

  // The disk fills up: no picture may grow past 1000 bytes (the program ignores SIGXFSZ itself,
  // so a write past the limit fails with EFBIG), and the picture there before stays.
  write_file(kTarget, std::string("the earlier picture"));
  ProcessResult run = run_laminor({.file_size_limit = 1000});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Could not write " + kTarget + " (File too large)\n");
  EXPECT_EQ(file_text(kTarget), "the earlier picture");
  EXPECT_EQ(merged_files(), std::vector<std::string>{"A+L+1+u+h+g+1.bmp"});  // No temporary file.

  // The target is a directory.
  std::filesystem::remove(kTarget);
  std::filesystem::create_directory(kTarget);
  run = run_laminor();
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find(kTarget), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(kTarget));
  EXPECT_EQ(merged_files(), std::vector<std::string>{"A+L+1+u+h+g+1.bmp"});
}

TEST(LaminorRunTest, HotSpotFarOutIsRefusedNotWrapped) {
  for (const char* spot : {"2000000000,0", "0,99999999999"}) {
    SCOPED_TRACE(spot);
    ScratchFolder folder;
    write_layer("part", {{kRed}}, 0, 0);
    write_file("far.bmp", bmp_file({{kBlue}}, 4));
    write_file("far+description.txt", "#hot-spot\n" + std::string(spot) + "\n");
    write_definition({"far.png"}, {{"1", "part.png"}});
    write_layer_list({{"part.png", "0"}, {"far.png", "1"}});
    const ProcessResult run = run_laminor();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(merged_files(), std::vector<std::string>{});
  }
}

// An 8-bit BMP part with no layer over it is written as it is, with its own colour table; under
// a layer it is refused, since the blending mixes colours, not colour-table indices.
TEST(LaminorRunTest, EightBitPartIsWrittenAloneAndRefusedUnderALayer) {
  const std::vector<uint8_t> kEightBit = {
      'B', 'M', 66, 0, 0,  0,                      // bfType, bfSize 54 + 8 + 4
      0,   0,   0,  0,                             // reserved
      62,  0,   0,  0,                             // bfOffBits: after the two colour-table entries
      40,  0,   0,  0,                             // biSize
      2,   0,   0,  0,                             // biWidth
      1,   0,   0,  0,                             // biHeight
      1,   0,   8,  0,                             // biPlanes, biBitCount
      0,   0,   0,  0, 0,  0,  0,  0, 0, 0, 0, 0,  // compression, image size, x resolution
      0,   0,   0,  0,                             // y resolution
      2,   0,   0,  0,                             // biClrUsed
      0,   0,   0,  0,                             // biClrImportant
      10,  20,  30, 0, 40, 50, 60, 0,              // colour table
      1,   0,   0,  0,                             // the row: indices 1, 0 and padding
  };
  ScratchFolder folder;
  write_file("part.bmp", kEightBit);
  write_file("part+description.txt", hot_spot(0, 0));
  write_layer("dot", {{kBlue}}, 0, 0);
  write_definition({}, {{"alone", "part.png"}});
  write_layer_list({{"part.png", "0"}});
  ProcessResult run = run_laminor();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(file_bytes("merged/A+L+1+u+h+g+alone.bmp"), kEightBit);

  write_definition({"dot.png"}, {{"covered", "part.png"}});
  run = run_laminor();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(
      run.err,
      "./part.bmp: cannot composite this picture (8-bit BMP): layers must be 24- or 32-bit\n");
  EXPECT_FALSE(std::filesystem::exists("merged/A+L+1+u+h+g+covered.bmp"));
}

// Pictures that cannot be composited are named with what they hold and what they should be.
TEST(LaminorRunTest, PicturesThatCannotBeCompositedSayWhatTheyHold) {
  struct Case {
    const char* what;
    std::vector<uint8_t> part;  // part.bmp's bytes, or empty for part.png below
    bool palette_png;
    const char* message;
  };
  std::vector<uint8_t> one_bit = bmp_file({{kRed}}, 4);
  one_bit[28] = 1;  // biBitCount 1
  const Case kCases[] = {
      {"1-bit BMP", one_bit, false,
       "./part.bmp: cannot composite this picture (1-bit BMP): layers must be 24- or 32-bit\n"},
      {"only \"BM\"",
       {'B', 'M'},
       false,
       "./part.bmp: cannot composite this picture (0-bit BMP): layers must be 24- or 32-bit\n"},
      {"palette PNG",
       {},
       true,
       "./part.png: cannot composite this picture (palette PNG): save it as a 24- or 32-bit RGB or "
       "RGBA PNG\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    if (c.palette_png) {
      FILE* file = fopen("part.png", "wb");
      png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(png);
      png_init_io(png, file);
      png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_color colour = {1, 2, 3};
      png_set_PLTE(png, info, &colour, 1);
      png_write_info(png, info);
      png_byte row[1] = {0};
      png_write_row(png, row);
      png_write_end(png, nullptr);
      png_destroy_write_struct(&png, &info);
      fclose(file);
    } else {
      write_file("part.bmp", c.part);
    }
    write_file("part+description.txt", hot_spot(0, 0));
    write_definition({}, {{"1", "part.png"}});
    write_layer_list({{"part.png", "0"}});
    const ProcessResult run = run_laminor();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
  }
}

// A FIFO, a device or a folder where a document, a description file or a picture should be is
// refused at once, never waited on or read for ever.
TEST(LaminorRunTest, SpecialFilesAreRefusedWithoutBlocking) {
  struct Case {
    const char* what;
    const char* path;  // replaced by the special file
    bool device;       // a link to /dev/zero instead of a FIFO
    const char* message;
  };
  const Case kCases[] = {
      {"FIFO picture", "dot.bmp", false, "Could not open ./dot.bmp (not a regular file)\n"},
      {"FIFO description", "dot+description.txt", false,
       "Could not open dot+description.txt (not a regular file)\n"},
      {"description linked to /dev/zero", "dot+description.txt", true,
       "Could not open dot+description.txt (not a regular file)\n"},
      {"FIFO layer list", "layers.xml", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    write_layer("canvas", {{kRed}}, 0, 0);
    write_layer("dot", {{kBlue}}, 0, 0);
    write_definition({"dot.png"}, {{"1", "canvas.png"}});
    write_layer_list({{"canvas.png", "0"}, {"dot.png", "1"}});
    std::filesystem::remove(c.path);
    if (c.device)
      std::filesystem::create_symlink("/dev/zero", c.path);
    else
      ASSERT_EQ(mkfifo(c.path, 0600), 0);
    // A run that blocks fails the test instead of hanging it.
    const ProcessResult run = run_laminor({.alarm_seconds = 60});
    EXPECT_EQ(run.status, 255);
    if (*c.message != '\0')
      EXPECT_EQ(run.err, c.message);
    else
      EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  }
}

// Links below merged/ never lead a picture elsewhere: a link at the picture's name is replaced
// and what it names is left alone; a linked folder that leads outside is refused like a ".."
// that climbs out.
TEST(LaminorRunTest, LinksInMergedNeverLeadAPictureOutside) {
  ScratchFolder folder;
  write_layer("canvas", {{kRed}}, 0, 0);
  write_definition({}, {{"1", "canvas.png"}, {"sub/evil", "canvas.png"}});
  write_layer_list({{"canvas.png", "0"}});
  std::filesystem::create_directories("merged");
  std::filesystem::create_directories("elsewhere");
  write_file("victim", std::string("precious"));
  const std::string victim = std::filesystem::absolute("victim").string();
  std::filesystem::create_symlink(victim, "merged/A+L+1+u+h+g+1.bmp");
  std::filesystem::create_symlink(std::filesystem::absolute("elsewhere"), "merged/A+L+1+u+h+g+sub");
  const ProcessResult run = run_laminor();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "merged/A+L+1+u+h+g+sub/evil.bmp: output name leads outside merged/\n");
  EXPECT_EQ(file_text("victim"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink("merged/A+L+1+u+h+g+1.bmp"));
  EXPECT_EQ(read_written_bmp("merged/A+L+1+u+h+g+1.bmp").at(0, 0), kRed);
  EXPECT_TRUE(std::filesystem::is_empty("elsewhere"));
}

TEST(LaminorRunTest, SampleArtworkComposesWithoutComplaint) {
  const std::filesystem::path samples = std::filesystem::path(TEST_DATA_DIR) / "../../samples";
  ScratchFolder folder;
  std::filesystem::copy(samples / "bs_define.xml", "define.xml");
  std::filesystem::copy(samples / "bs_layer_files.xml", "layers.xml");
  std::filesystem::copy(samples / "layers", "layers", std::filesystem::copy_options::recursive);
  // One layer's description comes only inside its image container.
  ASSERT_EQ(run_blurbex("layers/sora/S/shoes.eri"), 0);
  const ProcessResult run = run_laminor();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  // Hana: 2 sizes x 2 poses x 2 outfits x 2 hairstyles x (4 eyes + 3 mouths); Sora: 2 sizes x
  // 2 poses x (2 eyes + 2 mouths).
  EXPECT_EQ(merged_files().size(), 112u + 16u);
}

// A description that blurbex copies out of a container places its layer in laminor.
TEST(LaminorRunTest, DescriptionCopiedOutOfAContainerPlacesTheLayer) {
  ScratchFolder folder;
  // The container: a 64-byte preamble, then the "Header  " record (tag, body length, 4 unused
  // bytes) whose one sub-record "descript" holds FF FE and the UTF-16LE text.
  const std::string text = "#hot-spot\r\n120,45\r\n";
  std::string description = "\xFF\xFE";
  for (char c : text)
    description += std::string{c, '\0'};
  auto record = [](const std::string& tag, const std::string& body) {
    std::vector<uint8_t> length;
    put_le(length, static_cast<uint32_t>(body.size()), 4);
    return tag + std::string(length.begin(), length.end()) + std::string(4, '\0') + body;
  };
  write_file("mark.eri",
             std::string(64, '\0') + record("Header  ", record("descript", description)));
  ASSERT_EQ(run_blurbex("mark.eri"), 0);
  EXPECT_EQ(file_text("mark+description.txt"), text);

  // The part, one red pixel on the origin, with the marked layer (one blue pixel) over it.
  write_layer("part", {{kRed}}, 0, 0);
  write_file("mark.bmp", bmp_file({{kBlue}}, 4));
  write_definition({"mark.png"}, {{"1", "part.png"}});
  write_layer_list({{"part.png", "0"}, {"mark.png", "1"}});
  const ProcessResult run = run_laminor();
  ASSERT_EQ(run.status, 0) << run.err;

  // The mark sits at (-120, -45): the canvas grows to 121 x 46 with the mark top left and the
  // part bottom right.
  const WrittenBmp bmp = read_written_bmp("merged/A+L+1+u+h+g+1.bmp");
  EXPECT_EQ(bmp.width, 121);
  EXPECT_EQ(bmp.height, 46);
  EXPECT_EQ(bmp.at(0, 0), kBlue);
  EXPECT_EQ(bmp.at(120, 45), kRed);
  EXPECT_EQ(bmp.at(60, 20), kClear);
}

}  // namespace
