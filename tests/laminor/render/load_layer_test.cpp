#include "laminor/render/load_layer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "laminor/layer_fixture.h"

namespace {

// A one-pixel 32-bit picture, premultiplied: colour 64 at alpha 128 (straight colour 127).
const std::vector<std::vector<Pixel>> kHalfGrey = {{{64, 64, 64, 128}}};

TEST(LoadLayerTest, HotSpotComesFromTheFirstMarkerLine) {
  struct Case {
    const char* description;
    int32_t offset_x, offset_y;
  };
  const Case kCases[] = {
      {"Some text\n#hot-spot\n120,45\n", -120, -45},                  // Text, marker, hot-spot.
      {"", 0, 0},                                                     // Empty file.
      {"Some text\n120,45\n", 0, 0},                                  // No marker line.
      {"#HOT-SPOT\n1,2\n", 0, 0},                                     // Letter case counts.
      {"#hot-spot \n1,2\n", 0, 0},                                    // Trailing space.
      {" #hot-spot\n1,2\n", 0, 0},                                    // Leading space.
      {"text\r\n#hot-spot\r\n7,8\r\n", -7, -8},                       // CR LF line ends.
      {"#hot-spot\n1,2\n#hot-spot\n3,4\n", -1, -2},                   // Only the first pair counts.
      {"#hot-spot\n12, 34\n", -12, -34},                              // Space after the comma.
      {"#hot-spot\n12,34,56\n", -12, -34},                            // Further pieces ignored.
      {"#hot-spot\n-5,7\n", 5, -7},                                   // Negative hot-spot.
      {"#hot-spot\na,b\n", 0, 0},                                     // No digits.
      {"#hot-spot\n9\n", -9, 0},                                      // No second piece: y is 0.
      {"#hot-spot\n\n5,6\n", 0, 0},                                   // Empty hot-spot line.
      {"#hot-spot", 0, 0},                                            // Marker is the last line.
      {"#hot-spot\n12px,3.9\n", -12, -3},                             // Digits up to another byte.
      {"#hot-spot\n2147483648,-2147483647\n", INT32_MIN, INT32_MAX},  // Edges of the range.
      {"#hot-spot\n99999999999,-99999999999\n", INT32_MIN, INT32_MAX},  // Beyond: saturated.
      {"#hot-spot\n-2147483648,2147483647\n", INT32_MAX, -INT32_MAX},   // -x saturates.
      {"\xEF\xBB\xBF#hot-spot\r\n3,4\r\n", -3, -4},                     // UTF-8 byte-order mark.
      {"x\n\xEF\xBB\xBF#hot-spot\n3,4\n", 0, 0},                        // Only at the very start.
  };
  ScratchFolder folder;
  write_file("layer.bmp", bmp_file(kHalfGrey, 4));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.description);
    write_file("layer+description.txt", std::string(c.description));
    std::unique_ptr<Image> layer = load_layer("layer.png");
    EXPECT_EQ(layer->offset_x, c.offset_x);
    EXPECT_EQ(layer->offset_y, c.offset_y);
  }
}

TEST(LoadLayerTest, PictureIsLoadedAndMadeStraight) {
  ScratchFolder folder;
  write_file("layer.bmp", bmp_file(kHalfGrey, 4));
  write_file("layer+description.txt", hot_spot(3, 4));
  std::unique_ptr<Image> layer = load_layer("layer.eri");  // The source's extension is unused.
  EXPECT_EQ(layer->name, "./layer.bmp");
  ASSERT_EQ(layer->width, 1u);
  ASSERT_EQ(layer->bytes_per_pixel, 4u);
  // 64 / (128 / 255.0) = 127.5, truncated; alpha unchanged.
  EXPECT_EQ(layer->pixels[0], 127);
  EXPECT_EQ(layer->pixels[1], 127);
  EXPECT_EQ(layer->pixels[2], 127);
  EXPECT_EQ(layer->pixels[3], 128);
}

TEST(LoadLayerTest, FilesAreNamedAfterTheStem) {
  struct Case {
    const char* source;
    const char* description;  // The description file looked for.
    const char* picture;      // The picture file present.
    const char* resolved;     // The name the picture is loaded from.
  };
  const Case kCases[] = {
      {"chars/body.eri", "chars/body+description.txt", "chars/body.png", "chars/body.png"},
      {"body", "body+description.txt", "body.png", "./body.png"},  // No extension.
      {"", "+description.txt", ".png", "./.png"},                  // Empty source name.
      // A name with a position: the hot-spot places the picture, not the name.
      {"arm.png", "arm+description.txt", "arm+x10y-20.png", "./arm+x10y-20.png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    ScratchFolder folder;
    write_file(c.description, hot_spot(1, 2));
    write_file(c.picture, bmp_file(kHalfGrey, 4));
    std::unique_ptr<Image> layer = load_layer(c.source);
    EXPECT_EQ(layer->name, c.resolved);
    EXPECT_EQ(layer->offset_x, -1);
    EXPECT_EQ(layer->offset_y, -2);
  }
}

TEST(LoadLayerTest, VariantNameGivesNoOffsetWithoutMarker) {
  ScratchFolder folder;
  write_file("arm+x10y-20.png", bmp_file(kHalfGrey, 4));
  write_file("arm+description.txt", std::string("no hot-spot here\n"));
  std::unique_ptr<Image> layer = load_layer("arm.png");
  EXPECT_EQ(layer->offset_x, 0);
  EXPECT_EQ(layer->offset_y, 0);
}

TEST(LoadLayerDeathTest, DescriptionFileThatCannotBeReadEndsTheRun) {
  ScratchFolder folder;
  // The picture is present: the description file is looked at first all the same.
  write_file("layer.bmp", bmp_file(kHalfGrey, 4));
  EXPECT_EXIT(load_layer("layer.png"), testing::ExitedWithCode(255),
              literal("Could not open layer+description.txt (No such file or directory)\n"));
  EXPECT_EXIT(load_layer(""), testing::ExitedWithCode(255),
              literal("Could not open +description.txt (No such file or directory)\n"));
  std::filesystem::create_directory("dir+description.txt");
  EXPECT_EXIT(load_layer("dir.png"), testing::ExitedWithCode(255),
              literal("Could not open dir+description.txt (not a regular file)\n"));
  // Reading this file fails (EIO at address 0): without the check the line loop never ends.
  ASSERT_EQ(symlink("/proc/self/mem", "mem+description.txt"), 0);
  EXPECT_EXIT(load_layer("mem.png"), testing::ExitedWithCode(255),
              literal("Could not read mem+description.txt (Input/output error)\n"));
}

}  // namespace
