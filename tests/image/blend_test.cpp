#include "image/blend.h"
#include "image/blend_pixels.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

using Pixel = std::vector<uint8_t>;  // 3 or 4 bytes: blue, green, red(, alpha).

// A picture at (x, y) in layer space with every pixel set to `fill`; padding bytes 0xEE.
std::unique_ptr<Image> make_picture(const char* name, uint32_t width, uint32_t height,
                                    uint32_t bytes_per_pixel, int32_t x, int32_t y,
                                    const Pixel& fill) {
  auto image = std::make_unique<Image>();
  image->name = name;
  image->width = width;
  image->height = height;
  image->bytes_per_pixel = bytes_per_pixel;
  image->stride = (width * bytes_per_pixel + 3) / 4 * 4;
  image->size = image->stride * height;
  image->pixels = std::make_unique<uint8_t[]>(image->size);
  memset(image->pixels.get(), 0xEE, image->size);
  image->offset_x = x;
  image->offset_y = y;
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      memcpy(&image->pixels[(height - 1 - r) * image->stride + c * bytes_per_pixel], fill.data(),
             bytes_per_pixel);
    }
  }
  return image;
}

// The bytes of pixel (c, r), r counted from the top.
Pixel pixel_at(const Image& image, uint32_t c, uint32_t r) {
  const uint8_t* p =
      &image.pixels[(image.height - 1 - r) * image.stride + c * image.bytes_per_pixel];
  return Pixel(p, p + image.bytes_per_pixel);
}

void set_pixel(Image& image, uint32_t c, uint32_t r, const Pixel& value) {
  memcpy(&image.pixels[(image.height - 1 - r) * image.stride + c * image.bytes_per_pixel],
         value.data(), image.bytes_per_pixel);
}

TEST(BlendTest, OnePixelOverAnother) {
  struct Case {
    Pixel layer, canvas, expected;
  };
  const Case kCases[] = {
      // Half-transparent red over opaque blue.
      {{255, 0, 0, 128}, {0, 0, 255, 255}, {128, 0, 127, 255}},
      // Over a fully transparent pixel the layer comes through as it is.
      {{200, 100, 50, 128}, {0, 0, 0, 0}, {200, 100, 50, 128}},
      // A colour over the same colour may lose one unit.
      {{100, 100, 100, 1}, {100, 100, 100, 9}, {99, 99, 99, 9}},
      // a = 1 + 254 × 7 / 255 = 7; v = 255 / 7.0 and 7 × v come to exactly 255.0, so the
      // colour is 1. (Forming v as 1 / 7.0 × 255 gives 7 × v = 254.99999999999997, so 0.)
      {{7, 7, 7, 1}, {0, 0, 0, 7}, {1, 1, 1, 7}},
      // Opaque layer pixel replaces colour and alpha.
      {{1, 2, 3, 255}, {200, 200, 200, 7}, {1, 2, 3, 255}},
      // Transparent layer pixel leaves the canvas as it was.
      {{1, 2, 3, 0}, {50, 60, 70, 80}, {50, 60, 70, 80}},
      {{9, 9, 9, 0}, {5, 6, 7, 0}, {5, 6, 7, 0}},  // a = 0: v = 0, colour kept.
      {{1, 2, 3, 0}, {50, 60, 70}, {50, 60, 70}},
      {{1, 2, 3, 255}, {200, 200, 200}, {1, 2, 3}},
      // 3-byte canvas: 3 × 128 / 255 = 1.5, truncated (rounding would give 2).
      {{3, 3, 3, 128}, {0, 0, 0}, {1, 1, 1}},
      // 3-byte layer on a 4-byte canvas: colours copied, canvas alpha kept, 0 included.
      {{9, 8, 7}, {1, 2, 3, 0}, {9, 8, 7, 0}},
      {{9, 8, 7}, {1, 2, 3, 200}, {9, 8, 7, 200}},
      // 3-byte layer on a 3-byte canvas: a plain copy.
      {{9, 8, 7}, {1, 2, 3}, {9, 8, 7}},
  };
  for (const Case& c : kCases) {
    auto canvas = make_picture("canvas.png", 1, 1, c.canvas.size(), 0, 0, c.canvas);
    auto layer = make_picture("layer.png", 1, 1, c.layer.size(), 0, 0, c.layer);
    canvas->blend(*layer);
    EXPECT_EQ(pixel_at(*canvas, 0, 0), c.expected) << "layer " << testing::PrintToString(c.layer)
                                                   << " over " << testing::PrintToString(c.canvas);
    // The padding byte of a 3-byte row is never written.
    if (c.canvas.size() == 3) {
      EXPECT_EQ(canvas->pixels[3], 0xEE);
    }
  }
}

TEST(BlendTest, LayerInsideTheCanvasLandsInPlaceWithoutGrowth) {
  auto canvas = make_picture("canvas.png", 3, 3, 4, 10, 20, {0, 0, 0, 255});
  const uint8_t* buffer = canvas->pixels.get();
  auto layer = make_picture("layer.png", 1, 2, 4, 12, 21, {7, 7, 7, 255});

  canvas->blend(*layer);

  EXPECT_EQ(canvas->pixels.get(), buffer);
  EXPECT_EQ(canvas->width, 3u);
  EXPECT_EQ(canvas->height, 3u);
  EXPECT_EQ(canvas->offset_x, 10);
  EXPECT_EQ(canvas->offset_y, 20);
  for (uint32_t r = 0; r < 3; ++r) {
    for (uint32_t c = 0; c < 3; ++c) {
      bool under_layer = c == 2 && r >= 1;
      EXPECT_EQ(pixel_at(*canvas, c, r),
                under_layer ? Pixel({7, 7, 7, 255}) : Pixel({0, 0, 0, 255}))
          << c << "," << r;
    }
  }
}

// Growth: a 2 × 2 canvas at (0, 0) whose top-left pixel is marked, and a 1 × 1 layer.
TEST(BlendTest, CanvasGrowsToHoldTheLayer) {
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel;
    int32_t layer_x, layer_y;
    uint32_t width, height;
    int32_t offset_x, offset_y;
    uint32_t old_c, old_r;      // Where the canvas's old top-left pixel ends up.
    uint32_t layer_c, layer_r;  // Where the layer's pixel ends up.
  };
  const Case kCases[] = {
      {"left by one column", 4, -1, 0, 3, 2, -1, 0, 1, 0, 0, 0},
      {"up by one row", 4, 0, -1, 2, 3, 0, -1, 0, 1, 0, 0},
      {"right, 5 columns past the edge", 3, 7, 1, 8, 2, 0, 0, 0, 0, 7, 1},
      {"down, 2 rows past the edge", 4, 1, 4, 2, 5, 0, 0, 0, 0, 1, 4},
      {"left and up at once", 4, -2, -3, 4, 5, -2, -3, 2, 3, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Pixel kOld = c.bytes_per_pixel == 4 ? Pixel{10, 20, 30, 255} : Pixel{10, 20, 30};
    const Pixel kMark = c.bytes_per_pixel == 4 ? Pixel{40, 50, 60, 255} : Pixel{40, 50, 60};
    const Pixel kZero(c.bytes_per_pixel, 0);
    auto canvas = make_picture("canvas.png", 2, 2, c.bytes_per_pixel, 0, 0, kOld);
    set_pixel(*canvas, 0, 0, kMark);
    auto layer = make_picture("layer.png", 1, 1, 4, c.layer_x, c.layer_y, {1, 2, 3, 255});

    canvas->blend(*layer);

    ASSERT_EQ(canvas->width, c.width);
    ASSERT_EQ(canvas->height, c.height);
    EXPECT_EQ(canvas->offset_x, c.offset_x);
    EXPECT_EQ(canvas->offset_y, c.offset_y);
    uint32_t stride = (c.width * c.bytes_per_pixel + 3) / 4 * 4;
    EXPECT_EQ(canvas->stride, stride);
    EXPECT_EQ(canvas->size, stride * c.height);
    // Every pixel is the old canvas's (moved), the layer's, or a new zero pixel.
    for (uint32_t r = 0; r < c.height; ++r) {
      for (uint32_t col = 0; col < c.width; ++col) {
        Pixel expected = kZero;
        if (col >= c.old_c && col < c.old_c + 2 && r >= c.old_r && r < c.old_r + 2)
          expected = col == c.old_c && r == c.old_r ? kMark : kOld;
        if (col == c.layer_c && r == c.layer_r)
          expected = c.bytes_per_pixel == 4 ? Pixel{1, 2, 3, 255} : Pixel{1, 2, 3};
        EXPECT_EQ(pixel_at(*canvas, col, r), expected) << "pixel " << col << "," << r;
      }
    }
  }
}

TEST(BlendTest, GrowingZeroesTransparentPixelsAndCopiesTheRestExactly) {
  auto canvas = make_picture("canvas.png", 2, 1, 4, 0, 0, {10, 20, 30, 0});
  set_pixel(*canvas, 1, 0, {1, 2, 3, 4});
  auto layer = make_picture("layer.png", 1, 1, 4, -1, 0, {0, 0, 0, 0});

  canvas->blend(*layer);

  ASSERT_EQ(canvas->width, 3u);
  EXPECT_EQ(pixel_at(*canvas, 1, 0), Pixel({0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(*canvas, 2, 0), Pixel({1, 2, 3, 4}));
}

TEST(BlendTest, BlendPixelsPlacesRowsFromTheTop) {
  // A 2 × 2 source (rows bottom-up in storage) into a 3 × 4 destination at column 1, row 1.
  uint8_t destination[12 * 4] = {};
  const uint8_t source[2 * 8] = {
      // Storage row 0: the source's bottom row.
      1,
      1,
      1,
      2,
      2,
      2,
      0xAA,
      0xAA,
      // Storage row 1: its top row.
      3,
      3,
      3,
      4,
      4,
      4,
      0xAA,
      0xAA,
  };
  blend_pixels(destination, 3, 4, 3, source, 2, 2, 3, 1, 1);
  const uint8_t expected[12 * 4] = {
      // Storage row 0 = destination row 3 (the bottom one): untouched.
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      // Storage row 1 = row 2: the source's bottom row.
      0,
      0,
      0,
      1,
      1,
      1,
      2,
      2,
      2,
      0,
      0,
      0,
      // Storage row 2 = row 1: the source's top row.
      0,
      0,
      0,
      3,
      3,
      3,
      4,
      4,
      4,
      0,
      0,
      0,
      // Storage row 3 = row 0: untouched.
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
  };
  EXPECT_EQ(memcmp(destination, expected, sizeof expected), 0);
}

// Records the pixel loops cannot work on are refused, naming the file.
TEST(BlendDeathTest, RefusesRecordsThatCannotBeComposited) {
  struct Case {
    const char* what;
    bool broken_canvas;
    uint32_t bytes_per_pixel;
    bool drop_pixels;
    const char* message;
  };
  const Case kCases[] = {
      {"0-byte canvas", true, 0, false, "^canvas\\.png: cannot composite a picture with 0 bytes"},
      {"1-byte canvas", true, 1, false, "^canvas\\.png: cannot composite a picture with 1 bytes"},
      {"2-byte layer", false, 2, false, "^layer\\.png: cannot composite a picture with 2 bytes"},
      {"canvas without pixels", true, 4, true, "^canvas\\.png: picture data is smaller"},
      {"layer without pixels", false, 3, true, "^layer\\.png: picture data is smaller"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto canvas = make_picture("canvas.png", 2, 2, 4, 0, 0, {0, 0, 0, 0});
    auto layer = make_picture("layer.png", 2, 2, 4, 0, 0, {0, 0, 0, 0});
    Image& broken = c.broken_canvas ? *canvas : *layer;
    broken.bytes_per_pixel = c.bytes_per_pixel;
    if (c.drop_pixels)
      broken.pixels.reset();
    EXPECT_EXIT(canvas->blend(*layer), testing::ExitedWithCode(255), c.message);
  }
}

TEST(BlendDeathTest, RefusesABufferSmallerThanTheDimensions) {
  auto canvas = make_picture("canvas.png", 2, 2, 3, 0, 0, {0, 0, 0});
  canvas->width = 3;  // 3 × 3 bytes need 12-byte rows; the buffer has 8-byte rows.
  auto layer = make_picture("layer.png", 1, 1, 4, 0, 0, {0, 0, 0, 0});
  EXPECT_EXIT(canvas->blend(*layer), testing::ExitedWithCode(255),
              "^canvas\\.png: picture data is smaller than its 3 x 2 pixels need\n$");
}

// Growth beyond the program's limits is refused before anything is allocated, and offsets far
// apart never wrap around into a small canvas.
TEST(BlendDeathTest, RefusesGrowthPastTheLimits) {
  struct Case {
    const char* what;
    int32_t canvas_x, layer_x, layer_y;
    uint32_t layer_width;
    const char* message;
  };
  const Case kCases[] = {
      {"hot-spot of 2,000,000,000", 0, -2000000000, 0, 1,
       "^layer\\.png: layer would grow the canvas to 2000000002 x 2 pixels \\(16000000016 "
       "bytes\\), more than the limit of 1073741824 bytes\n$"},
      {"layer 2,000,000,000 to the right", 0, 2000000000, 0, 1,
       "^layer\\.png: layer would grow the canvas to 2000000001 x 2 pixels"},
      {"offsets 2^32 - 1 apart", INT32_MAX, INT32_MIN, 0, 1,
       "^layer\\.png: layer would grow the canvas to 4294967297 x 2 pixels, more than the "
       "2147483647 pixels a side can hold\n$"},
      {"layer width near 2^32", 0, 1, 0, 0xFFFFFFFF,
       "^layer\\.png: layer would grow the canvas to 4294967296 x 2 pixels"},
      {"too many bytes", 0, 29999, 29999, 1,
       "^layer\\.png: layer would grow the canvas to 30000 x 30000 pixels \\(3600000000 "
       "bytes\\), more than the limit of 1073741824 bytes\n$"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto canvas = make_picture("canvas.png", 2, 2, 4, c.canvas_x, 0, {0, 0, 0, 0});
    auto layer = make_picture("layer.png", 1, 1, 4, c.layer_x, c.layer_y, {0, 0, 0, 0});
    if (c.layer_width != 1) {
      // A zero-height layer needs no pixel bytes, however wide it says it is.
      layer->width = c.layer_width;
      layer->height = 0;
    }
    EXPECT_EXIT(canvas->blend(*layer), testing::ExitedWithCode(255), c.message);
  }
}

}  // namespace

namespace {

// The blend rule for one colour byte as the design states it, in double precision.
uint8_t designed_colour(int s, int d, int sa, int da) {
  int a = sa + (255 - sa) * da / 255;
  double v = a == 0 ? 0.0 : static_cast<double>(sa * 255) / static_cast<double>(a);
  return static_cast<uint8_t>(((s * v) + (d * (255.0 - v))) / 255.0);
}

// Over an opaque canvas pixel every combination of layer alpha, layer colour and canvas colour
// (2^24 of them) gives the designed byte.
TEST(BlendTest, OpaqueCanvasPixelsGetTheDesignedBytesForEveryInput) {
  std::vector<uint8_t> layer(256 * 4 * 256);
  std::vector<uint8_t> canvas(256 * 3 * 256);
  for (int sa = 0; sa < 256; ++sa) {
    // One 256 x 256 three-byte canvas, row d of colour d, under a layer whose column s has
    // colour s and alpha sa.
    for (int d = 0; d < 256; ++d) {
      for (int s = 0; s < 256; ++s) {
        uint8_t* l = &layer[(d * 256 + s) * 4];
        l[0] = l[1] = l[2] = static_cast<uint8_t>(s);
        l[3] = static_cast<uint8_t>(sa);
        memset(&canvas[(d * 256 + s) * 3], d, 3);
      }
    }
    blend_pixels(canvas.data(), 256, 256, 3, layer.data(), 256, 256, 4, 0, 0);
    for (int d = 0; d < 256; ++d) {
      for (int s = 0; s < 256; ++s) {
        const uint8_t expected = designed_colour(s, d, sa, 255);
        if (canvas[(d * 256 + s) * 3] != expected)
          FAIL() << "sa " << sa << " s " << s << " d " << d;
      }
    }
  }
}

// A random stack of layers composited once at the final size gives byte for byte what blending
// them one by one gives, padding and offsets included.
TEST(BlendTest, CanvasStackGivesWhatSuccessiveBlendsGive) {
  std::mt19937 random(7);
  auto pick = [&random](int least, int most) {
    return std::uniform_int_distribution<int>(least, most)(random);
  };
  auto random_picture = [&](const char* name, uint32_t bytes_per_pixel) {
    auto picture = make_picture(name, pick(0, 5), pick(0, 5), bytes_per_pixel, pick(-4, 4),
                                pick(-4, 4), {0, 0, 0, 0});
    for (uint32_t i = 0; i < picture->size; ++i) {
      // Mostly transparent or opaque alpha, as artwork is; colour anywhere.
      const bool alpha_byte = bytes_per_pixel == 4 && i % 4 == 3;
      const int kind = pick(0, 3);
      picture->pixels[i] = static_cast<uint8_t>(alpha_byte ? (kind == 0   ? 0
                                                              : kind == 1 ? 255
                                                                          : pick(1, 254))
                                                           : pick(0, 255));
    }
    return picture;
  };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t canvas_bytes = pick(3, 4);
    auto canvas = random_picture("canvas.png", canvas_bytes);
    std::vector<std::unique_ptr<Image>> layers;
    for (int n = pick(0, 4); n-- > 0;)
      layers.push_back(random_picture("layer.png", pick(3, 4)));

    CanvasStack stack(*canvas);
    Report report;
    for (const auto& layer : layers)
      ASSERT_TRUE(stack.add(*layer, &report));
    const std::unique_ptr<Image> once = stack.render();
    for (const auto& layer : layers)
      canvas->blend(*layer);
    ASSERT_EQ(once->width, canvas->width);
    ASSERT_EQ(once->height, canvas->height);
    ASSERT_EQ(once->offset_x, canvas->offset_x);
    ASSERT_EQ(once->offset_y, canvas->offset_y);
    ASSERT_EQ(once->size, canvas->size);
    if (!layers.empty()) {
      ASSERT_EQ(once->stride, canvas->stride);
    }
    ASSERT_EQ(memcmp(once->pixels.get(), canvas->pixels.get(), canvas->size), 0);
  }
}

// The first layer that breaks the stack is reported as blending would report it, and a canvas
// far wider than 32768 pixels is fine as long as its bytes stay within the limit.
TEST(BlendTest, CanvasStackChecksEachLayerAsBlendDoes) {
  auto canvas = make_picture("canvas.png", 2, 1, 4, 0, 0, {1, 2, 3, 255});
  auto far = make_picture("far.png", 1, 1, 4, 39999, 0, {9, 9, 9, 255});
  auto flat = make_picture("flat.png", 1, 1, 4, 0, 0, {0, 0, 0, 0});
  flat->bytes_per_pixel = 2;
  CanvasStack stack(*canvas);
  Report report;
  ASSERT_TRUE(stack.add(*far, &report));
  EXPECT_FALSE(stack.add(*flat, &report));
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0].text,
            "flat.png: cannot composite a picture with 2 bytes per pixel: layers must be 24- or "
            "32-bit\n");
  auto wide = make_picture("canvas.png", 2, 1, 4, 0, 0, {1, 2, 3, 255});
  wide->blend(*far);
  EXPECT_EQ(wide->width, 40000u);
  EXPECT_EQ(pixel_at(*wide, 39999, 0), (Pixel{9, 9, 9, 255}));
}

}  // namespace
