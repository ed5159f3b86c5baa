// The Photoshop reader: GIMP's painting read into its panel, raw and PackBits channels, names,
// masks, layers it cannot keep as they are, damaged files refused with one line, and a file cut
// at every length.
#include "import/psd_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/ora_fixture.h"
#include "import/psd_fixture.h"

namespace {

// TEST_DATA_DIR has to be a string literal supplied by the build; wrapping it in std::string is
// what makes the + with the path possible.
const std::string kGimpPainting = std::string(TEST_DATA_DIR) + "/import/ren+S+front.psd";

// Hands the reader a view of the string's own bytes, without a copy, so `bytes` must live until
// the call returns; a temporary from psd_file or substr does. The name "t.psd" is no file on disk:
// it is the prefix that the tests below expect on each error, note and warning.
bool read(const std::string& bytes, PsdPainting* psd, std::string* error) {
  return read_psd(
      "t.psd",
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), psd,
      error);
}

// The names of `entries` top first, a group's children in brackets after it.
std::string panel(const std::vector<StackEntry>& entries) {
  // Each recursive call starts with its own empty string, so the first child gets no leading
  // space: a group "eyes" over a hidden "old" and a "face" gives "eyes [old(hidden) face]". The
  // hidden mark comes before the brackets. Names are not quoted, so a name with a space, such as
  // "clothes #1", reads like two entries.
  std::string out;
  for (const StackEntry& entry : entries) {
    out += (out.empty() ? "" : " ") + entry.name + (entry.visible ? "" : "(hidden)");
    if (entry.group)
      out += " [" + panel(entry.children) + "]";
  }
  return out;
}

// A small painting: a group holding a layer with a mask and a hidden layer, over an opaque
// background; pixels that vary so that PackBits writes both runs and literals.
std::vector<PsdLayer> small_layers() {
  // Records run bottom first, the reverse of what panel() prints. The damage cases change these
  // layers by index (0 background, 1 end marker, 2 face) and drop the group with pop_back, so a
  // new or moved layer means changing those cases and the record numbers in their messages.
  PsdLayer background{.name = "bg", .top = 0, .left = 0, .bottom = 4, .right = 6};
  background.rgba = psd_pixels(6, 4, {200, 200, 200, 255});
  // Seen from the bottom, a group's end marker comes before its children and the record with its
  // name comes after them.
  PsdLayer end{.name = "</Layer group>", .section = 3};
  PsdLayer face{.name = "face", .top = 1, .left = 2, .bottom = 3, .right = 5};
  // Two rows of three pixels, matching the bounds: 5 - 2 wide and 3 - 1 high. The fixture slices
  // planes by the bounds when it packs them, so the pixel count and the mask's length must both
  // agree with them.
  face.rgba = {10, 20, 30, 255, 11, 21, 31, 128, 12, 22, 32, 0,
               13, 23, 33, 255, 14, 24, 34, 255, 15, 25, 35, 64};
  face.mask = {255, 255, 255, 128, 128, 0};
  face.opacity = 153;
  PsdLayer hidden{.name = "old", .top = 0, .left = 0, .bottom = 1, .right = 1, .flags = 0x02};
  hidden.rgba = psd_pixels(1, 1, {1, 2, 3, 255});
  PsdLayer group{.name = "eyes", .section = 1};
  return {background, end, face, hidden, group};
}

// Three planes of 24 samples each, all 77, so every packed row is a single run of two bytes.
std::vector<uint8_t> small_merged() {
  return std::vector<uint8_t>(6 * 4 * 3, 77);
}

}  // namespace

TEST(PsdReaderTest, GimpsPaintingGivesItsPanelPixelsAndMergedImage) {
  PsdPainting psd;
  std::string error;
  ASSERT_TRUE(read_psd_file(kGimpPainting, &psd, &error)) << error;
  EXPECT_EQ(psd.stack.width, 64);
  EXPECT_EQ(psd.stack.height, 48);
  // The indices used below count along this string: 1 is eyes, 2 mouth and 4 body.
  EXPECT_EQ(panel(psd.stack.children),
            "fringe eyes [closed(hidden) open] mouth [flat(hidden) smile] outfit [casual(hidden) "
            "[clothes #1] school [clothes]] body sky");
  const StackEntry& mouth = psd.stack.children[2];
  EXPECT_EQ(mouth.children[1].panel_path, "mouth / smile");
  // An exact comparison of doubles: it holds only while the reader divides the opacity byte by 255
  // in the same way.
  EXPECT_EQ(mouth.children[1].opacity, 153 / 255.0);  // GIMP's 60 %
  EXPECT_EQ(psd.stack.children[1].opacity, 230 / 255.0);
  EXPECT_EQ(mouth.children[1].composite_op, "svg:src-over");
  EXPECT_STREQ(mouth.children[1].place, "layer record");
  // The body's mask fades its foot out: its bottom row is nearly clear, its middle is not.
  const StackEntry& body = psd.stack.children[4];
  // A layer's `src` is one leading character and then the number under which `layers` holds its
  // pixels. stoul throws when no digits follow, and at() when there is no such layer, so a wrong
  // `src` fails the test.
  const LayerPixels& pixels = psd.layers.at(std::stoul(body.src.substr(1)));
  EXPECT_EQ(pixels.x, 12);
  EXPECT_EQ(pixels.y, 8);
  // Alpha is the fourth byte of a pixel, at (row * width + column) * 4 + 3; both checks take the
  // middle column.
  EXPECT_LT(pixels.rgba[((pixels.height - 1) * pixels.width + pixels.width / 2) * 4 + 3], 32);
  EXPECT_EQ(pixels.rgba[((pixels.height / 2) * pixels.width + pixels.width / 2) * 4 + 3], 255);
  ASSERT_TRUE(psd.has_merged);
  EXPECT_EQ(psd.merged.width, 64u);
  EXPECT_TRUE(psd.stack.notes.empty());
  EXPECT_TRUE(psd.stack.warnings.empty());
}

TEST(PsdReaderTest, RawAndPackBitsChannelsGiveTheSamePixelsWithTheMaskInTheAlpha) {
  for (const bool rle : {false, true}) {
    PsdPainting psd;
    std::string error;
    ASSERT_TRUE(read(psd_file(6, 4, small_layers(), small_merged(), rle), &psd, &error)) << error;
    ASSERT_EQ(panel(psd.stack.children), "eyes [old(hidden) face] bg") << rle;
    const StackEntry& face = psd.stack.children[0].children[1];
    EXPECT_EQ(face.x, 2);
    EXPECT_EQ(face.y, 1);
    // The opacity stays in the entry and is not multiplied into the pixels: the first alpha below
    // is still 255, where 0.6 of it would be 153.
    EXPECT_EQ(face.opacity, 153 / 255.0);
    const LayerPixels& pixels = psd.layers.at(std::stoul(face.src.substr(1)));
    ASSERT_EQ(pixels.width, 3u);
    ASSERT_EQ(pixels.height, 2u);
    // Colours as written; alpha times the mask, rounded to nearest: 128 x 255 / 255 = 128,
    // 255 x 128 / 255 = 128, 255 x 0 = 0, 64 x 0 = 0.
    EXPECT_EQ(std::vector<uint8_t>(pixels.rgba.begin(), pixels.rgba.begin() + 4),
              (std::vector<uint8_t>{10, 20, 30, 255}));
    std::vector<uint8_t> alpha;
    for (size_t i = 3; i < pixels.rgba.size(); i += 4)
      alpha.push_back(pixels.rgba[i]);
    EXPECT_EQ(alpha, (std::vector<uint8_t>{255, 128, 0, 128, 128, 0})) << rle;
    ASSERT_TRUE(psd.has_merged);
    EXPECT_EQ(psd.merged.rgba[0], 77);
    EXPECT_EQ(psd.merged.rgba[3], 255);  // no alpha plane: opaque
  }
}

TEST(PsdReaderTest, TheUnicodeNameWinsOverThePascalNameReadAsWindows1252) {
  // Byte 0x80 tells the code pages apart: it is the euro sign in Windows-1252 but a control
  // character in Latin-1. The expected names are UTF-8, so 0xE9 becomes C3 A9 and 0x80 becomes E2
  // 82 AC.
  PsdLayer pascal{.name = "caf\xE9 \x80", .top = 0, .left = 0, .bottom = 1, .right = 1};
  pascal.rgba = psd_pixels(1, 1, {1, 2, 3, 255});
  PsdLayer unicode = pascal;
  unicode.name = "ignored";
  // The length is given because the text holds zero bytes, which would otherwise end it early. Six
  // bytes are three UTF-16 units, and the fixture writes that count; the closing NUL must not
  // reach the name.
  unicode.unicode_name = std::string("\x76\xEE\x30\x92\x00\x00", 6);  // 目を and a NUL
  PsdPainting psd;
  std::string error;
  ASSERT_TRUE(read(psd_file(1, 1, {pascal, unicode}, {}, false), &psd, &error)) << error;
  ASSERT_EQ(psd.stack.children.size(), 2u);
  EXPECT_EQ(psd.stack.children[0].name, "\xE7\x9B\xAE\xE3\x82\x92");
  EXPECT_EQ(psd.stack.children[1].name, "caf\xC3\xA9 \xE2\x82\xAC");
  // No merged image: a note, not a fault.
  EXPECT_FALSE(psd.has_merged);
  EXPECT_EQ(psd.stack.notes, std::vector<std::string>{"t.psd: note: the file holds no merged "
                                                      "image"});
}

TEST(PsdReaderTest, LayersTheSetCannotKeepAsTheyAreAreNamed) {
  PsdLayer text{.name = "title", .top = 0, .left = 0, .bottom = 1, .right = 1};
  text.rgba = psd_pixels(1, 1, {1, 2, 3, 255});
  text.blocks = {psd_block("TySh", std::string(4, '\0'))};
  PsdLayer levels{.name = "levels", .blocks = {psd_block("levl", std::string(2, '\0'))}};
  // A copy of the text layer for its bounds and pixel; its blocks are cleared, or it would be
  // reported as a text layer too.
  PsdLayer multiply = text;
  multiply.name = "shade";
  multiply.blocks.clear();
  // Blend keys are four bytes, so the trailing space belongs to the key.
  multiply.blend = "mul ";
  multiply.clipping = 0;
  PsdLayer clipped = multiply;
  clipped.name = "clip";
  clipped.blend = "norm";
  clipped.clipping = 1;
  PsdLayer vector = multiply;
  vector.name = "cut";
  vector.blend = "norm";
  vector.blocks = {psd_block("vmsk", std::string(8, '\0'))};
  PsdLayer filled = multiply;
  filled.name = "half fill";
  filled.blend = "norm";
  // The first byte, 0x80, is the fill opacity of 128; with the layer's own opacity at 255 the
  // product is 128 / 255.
  filled.blocks = {psd_block("iOpa", std::string(4, '\x80'))};
  PsdPainting psd;
  std::string error;
  ASSERT_TRUE(read(psd_file(1, 1, {text, levels, multiply, clipped, filled, vector}, {}, false),
                   &psd, &error))
      << error;
  EXPECT_EQ(panel(psd.stack.children), "cut half fill clip shade title");
  EXPECT_EQ(psd.stack.children[1].opacity, 128 / 255.0);  // fill opacity times opacity
  EXPECT_EQ(psd.stack.children[2].composite_op, "svg:src-atop");
  EXPECT_EQ(psd.stack.children[3].composite_op, "svg:multiply");
  // Warnings come top layer first, like the panel, while record numbers count from the bottom:
  // hence 6, 2, 1. The clipped, multiplied and half-filled layers give none, as the entry can
  // express them.
  EXPECT_EQ(psd.stack.warnings,
            (std::vector<std::string>{
                "t.psd: layer \"cut\" (layer record 6): warning: its vector mask is not applied: "
                "the layer is kept without it",
                "t.psd: layer \"levels\" (layer record 2): warning: an adjustment or fill layer "
                "('levl'); left out",
                "t.psd: layer \"title\" (layer record 1): warning: a text layer ('TySh'); kept "
                "as the pixels the file holds for it",
            }));
}

TEST(PsdReaderTest, DamagedFilesAreRefusedWithOneLine) {
  const std::vector<uint8_t> merged = small_merged();
  const std::string good = psd_file(6, 4, small_layers(), merged, true);
  // Overwrites as many bytes as it is given, so everything after them keeps its offset.
  auto with_header = [&](size_t at, std::string bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // Builds the file anew from changed layers, so the lengths and counts around the damage still
  // agree with it.
  auto with_layers = [&](auto change) {
    std::vector<PsdLayer> layers = small_layers();
    change(&layers);
    return psd_file(6, 4, layers, merged, true);
  };
  struct Case {
    const char* fault;
    std::string bytes;
    const char* message;
  };
  // Header offsets follow psd_file: channels at 12, rows at 14, depth at 22, mode at 24, resources
  // length at 30. Byte 64 is the top byte of the first channel's length: the layer count is at 42,
  // the bounds at 44, the channel count at 60 and the channel id at 62. Face has five channels
  // with its mask, so 60 more make 65. Background's extra data is 4 + 4 + 4 = 12 bytes, hence
  // 5012. Literals with zero bytes need their length spelled out.
  const std::vector<Case> cases = {
      {"no signature", with_header(0, "8BPX"), "no 8BPS signature: not a Photoshop file"},
      {"a .psb", with_header(4, std::string("\0\2", 2)),
       "a large document (.psb), which this program does not read"},
      {"CMYK", with_header(24, std::string("\0\4", 2)),
       "colour mode CMYK (4); this program reads RGB only"},
      {"16 bits", with_header(22, std::string("\0\x10", 2)),
       "16 bits per channel; this program reads 8 only"},
      {"no channels", with_header(12, std::string("\0\0", 2)), "0 channels in the header"},
      {"a huge canvas", with_header(14, std::string("\0\1\0\0", 4)),
       "the canvas is 6x65536: a .psd is 1 to 30000 pixels a side"},
      {"resources past the end", with_header(30, std::string("\x7F\0\0\0", 4)),
       "the image resources (at byte 30) is 2130706432 bytes, past the end of the file"},
      {"a cut header", good.substr(0, 20), "the file ends inside its header"},
      {"too many channels", with_layers([](auto* l) { (*l)[2].channel_count_change = 60; }),
       "layer record 3: 65 channels, more than the 56 a layer may have"},
      {"a layer without its colour channels",
       with_layers([](auto* l) { (*l)[2].channel_count_change = -5; }),
       "layer \"face\" (layer record 3): it has no channel 0 of the three of RGB"},
      {"a layer without its blue channel",
       with_layers([](auto* l) { (*l)[0].channel_count_change = -1; }),
       "layer \"bg\" (layer record 1): it has no channel 2 of the three of RGB"},
      {"a channel past the layer section", with_header(64, std::string("\x7F", 1)),
       "layer \"bg\" (layer record 1): channel -1 runs past the layer section"},
      {"negative bounds", with_layers([](auto* l) {
         (*l)[2].bottom = -1;
         (*l)[2].rgba.clear();
         (*l)[2].mask.clear();
       }),
       "layer \"face\" (layer record 3): its bounds run from 2,1 to 5,-1: its width or height is "
       "negative"},
      {"extra data past the end", with_layers([](auto* l) { (*l)[0].extra_length_change = 5000; }),
       "layer record 1: its extra data (5012 bytes) runs past the layer section"},
      {"a group never closed", with_layers([](auto* l) { l->pop_back(); }),
       "1 group is never closed: an end marker has no group record above its layers"},
      {"a group record without an end marker",
       with_layers([](auto* l) { l->erase(l->begin() + 1); }),
       "layer \"eyes\" (layer record 4): a group with no end marker below its layers"},
      {"ZIP channels", with_layers([](auto* l) { (*l)[2].compression_override = 2; }),
       "layer \"face\" (layer record 3): channel -1 is ZIP-compressed, which this program does "
       "not read"},
      {"an unknown compression", with_layers([](auto* l) { (*l)[2].compression_override = 7; }),
       "layer \"face\" (layer record 3): channel -1 has compression 7"},
      {"no layers", psd_file(6, 4, {}, merged, true), "the file holds no layers"},
  };
  for (const Case& c : cases) {
    PsdPainting psd;
    std::string error;
    EXPECT_FALSE(read(c.bytes, &psd, &error)) << c.fault;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("t.psd: ", 0), 0u) << c.fault << ": " << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.fault << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(PsdReaderTest, AFileCutAtEveryLengthIsRefusedOrReadWithoutItsMergedImage) {
  for (const bool rle : {false, true}) {
    const std::string good = psd_file(6, 4, small_layers(), small_merged(), rle);
    // The merged image is written last, so this file is byte for byte the start of `good`, and its
    // size is the one cut that leaves whole layers and nothing after them. The rest of `good` is 2
    // + 72 = 74 bytes raw, or 2 + 12 * (2 + 2) = 50 packed.
    const std::string no_merged = psd_file(6, 4, small_layers(), {}, rle);
    // Stops one byte short of the whole file, so every length tried is a real cut, starting with
    // an empty input.
    for (size_t length = 0; length < good.size(); ++length) {
      PsdPainting psd;
      std::string error;
      const bool read_it = read(good.substr(0, length), &psd, &error);
      if (length == no_merged.size()) {
        // Cut where the merged image starts: the layers with a note.
        EXPECT_TRUE(read_it) << error;
        EXPECT_FALSE(psd.has_merged);
        continue;
      }
      EXPECT_FALSE(read_it) << length;
      EXPECT_EQ(error.rfind("t.psd: ", 0), 0u) << length << ": " << error;
    }
  }
}
