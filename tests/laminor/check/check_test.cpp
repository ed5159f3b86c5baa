// What the check's detectors take for a mistake: near misses of the class words, pictures in
// formats laminor does not read, straight colour in a layer taken as premultiplied, and lines
// that come close to the hot-spot marker.

#include "laminor/check/check.h"
#include "image/alpha_count.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"

namespace {

TEST(CheckTest, ClassWordsThatComeClose) {
  struct Case {
    const char* class_word;  // UTF-8
    int level;               // index of the level it is taken for; -1: no near miss
    const char* how;
  };
  const Case kCases[] = {
      {"ポース", 2, ""},                       // one letter changed
      {"ポズ", 2, ""},                         // one letter dropped
      {"ポーーズ", 2, ""},                     // one letter added
      {"人物 ", 0, ""},                        // a trailing space
      {"髪形", 4, ""},                         // the other kanji for "kata"
      {"ﾎﾟｰｽﾞ", 2, "in half-width katakana"},  // sound marks joined to their letters
      {"ｻｲｽﾞ", 1, "in half-width katakana"},
      {"ｻｲｽ", 1, "in half-width katakana"},  // and one letter off
      {"Character", 0, "in English"},
      {"SIZES", 1, "in English"},
      {"poses", 2, "in English"},
      {"Outfit", 3, "in English"},
      {"hairstyles", 4, "in English"},
      {"ポーズ", -1, ""},  // the class words themselves
      {"人物", -1, ""},
      {"サイズズズ", -1, ""},  // two letters off
      {"body", -1, ""},        // an ordinary part group class
      {"", -1, ""},
      {"hair", -1, ""},
  };
  for (CodePage page : {CodePage::utf8, CodePage::cp932}) {
    CodePageGuard guard(page);
    for (const Case& c : kCases) {
      const std::optional<ClassWordMiss> miss =
          class_word_near_miss(utf8_to_narrow(c.class_word, '?'));
      SCOPED_TRACE(c.class_word);
      ASSERT_EQ(miss.has_value(), c.level >= 0);
      if (!miss)
        continue;
      EXPECT_EQ(miss->level, static_cast<size_t>(c.level));
      EXPECT_STREQ(miss->how, c.how);
    }
  }
}

TEST(CheckTest, PicturesInFormatsLaminorDoesNotRead) {
  struct Case {
    std::string head;
    const char* kind;  // null: none of them
  };
  const Case kCases[] = {
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF", "JPEG"},
      {"GIF89a\x01\x00", "GIF"},
      {"GIF87a", "GIF"},
      {std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), "WebP"},
      {std::string("RIFF\x24\x00\x00\x00WAVE", 12), nullptr},  // RIFF, but sound
      {"8BPS\x00\x01", "PSD"},
      {std::string("II*\0\x08\0\0\0", 8), "TIFF"},
      {std::string("MM\0*\0\0\0\x08", 8), "TIFF"},
      {"\x89PNG\r\n\x1A\n", nullptr},  // the formats it reads are none of them
      {"BM", nullptr},
      {"\xFF\xD8", nullptr},  // too short to tell
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    const char* kind = foreign_picture_kind(c.head);
    if (c.kind == nullptr)
      EXPECT_EQ(kind, nullptr) << kind;
    else
      EXPECT_STREQ(kind, c.kind);
  }
}

// A 32-bit picture of `pixels` (blue, green, red, alpha) in one row.
std::unique_ptr<Image> row_picture(const std::vector<std::array<uint8_t, 4>>& pixels) {
  auto image = std::make_unique<Image>();
  image->width = static_cast<uint32_t>(pixels.size());
  image->height = 1;
  image->bytes_per_pixel = 4;
  image->stride = image->width * 4;
  image->size = image->stride;
  image->pixels = std::make_unique<uint8_t[]>(image->size);
  for (size_t i = 0; i < pixels.size(); ++i)
    std::memcpy(image->pixels.get() + 4 * i, pixels[i].data(), 4);
  return image;
}

TEST(CheckTest, StraightColourInALayerTakenAsPremultiplied) {
  // 1000 partly transparent pixels whose colour stays at or below alpha, as premultiplied
  // colour does, then some whose red is above alpha; opaque and clear pixels are not counted.
  std::vector<std::array<uint8_t, 4>> pixels(1000, {40, 50, 60, 60});
  pixels.push_back({255, 255, 255, 255});
  pixels.push_back({9, 9, 9, 0});
  const AlphaCount premultiplied = count_alpha(*row_picture(pixels));
  EXPECT_EQ(premultiplied.partly_transparent, 1000u);
  EXPECT_EQ(premultiplied.colour_above_alpha, 0u);
  EXPECT_FALSE(looks_straight(premultiplied));

  struct Case {
    size_t above;  // pixels with red above alpha, among 1000 + above partly transparent ones
    bool straight;
  };
  // 5 in 1005 is 0.497 %, 6 in 1006 is 0.596 %; a single pixel is rounding at any share.
  const Case kCases[] = {{1, false}, {5, false}, {6, true}, {400, true}};
  for (const Case& c : kCases) {
    std::vector<std::array<uint8_t, 4>> mixed = pixels;
    mixed.insert(mixed.end(), c.above, {40, 50, 61, 60});
    const AlphaCount count = count_alpha(*row_picture(mixed));
    EXPECT_EQ(count.colour_above_alpha, c.above);
    EXPECT_EQ(looks_straight(count), c.straight) << c.above;
  }
  EXPECT_TRUE(looks_straight({2, 2}));  // a tiny picture: two pixels are more than rounding
  Image three_bytes;
  three_bytes.bytes_per_pixel = 3;
  EXPECT_EQ(count_alpha(three_bytes).partly_transparent, 0u);
}

TEST(CheckTest, LinesThatComeCloseToTheHotSpotMarker) {
  for (const char* line : {"#hotspot", "# hot-spot", "#HOT-SPOT", "#hot_spot", "#hot-spot ",
                           " #hot-spot", "#Hot Spot", "#hot-spt", "hot-spot"})
    EXPECT_TRUE(near_hot_spot_marker(line)) << line;
  for (const char* line : {"#hot-spot", "", "hotspots are fun", "#position", "12,34"})
    EXPECT_FALSE(near_hot_spot_marker(line)) << line;
}

}  // namespace
