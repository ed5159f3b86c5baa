// laminor-import run as a user runs it: a painting that Krita saved goes into a set whose
// laminor composites match the painting, bad files write nothing, names that cannot make files
// are refused with their place in the layer panel, and what the set cannot keep is said.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "import/ora_fixture.h"
#include "import/psd_fixture.h"
#include "import/psd_reader.h"

namespace fs = std::filesystem;

namespace {

// The three fields of each file name, split at "+", become the folder path and the start of each
// picture's name: mio+M+front.ora lands in layers/mio/M/front/ and in merged/mio+M+front+... .
// Renaming a data file therefore breaks the paths spelled out in the tests.
const std::string kPainting = std::string(TEST_DATA_DIR) + "/import/mio+M+front.ora";
const std::string kPsdPainting = std::string(TEST_DATA_DIR) + "/import/ren+S+front.psd";

// A layer of the painting as stack.xml places it.
struct PaintedLayer {
  // Straight-alpha pixels of the layer's own box, not of the whole canvas; `x` and `y` say where
  // its top-left pixel goes.
  Rgba pixels;
  int64_t x = 0;
  int64_t y = 0;
  // A factor from 0 to 1, which draw multiplies with the pixel's alpha and with its own `opacity`
  // argument.
  double opacity = 1;
};

// The value of the attribute `key` in the element text `tag`.
std::string attribute(const std::string& tag, const std::string& key) {
  // The leading space keeps a short key such as x from matching the end of a longer attribute
  // name.
  const size_t start = tag.find(" " + key + "=\"");
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
  // and the "0" below lets callers that parse a number carry on.
  EXPECT_NE(start, std::string::npos) << key << " in " << tag;
  if (start == std::string::npos)
    return "0";
  // The 3 covers the space, the equals sign and the opening quote: in ` x="12"` with the space at
  // 0, the value starts at 1 + 3 = 4.
  const size_t value = start + key.size() + 3;
  return tag.substr(value, tag.find('"', value) - value);
}

// The `occurrence`th layer named `name` in the painting's stack.xml.
PaintedLayer painted_layer(const std::vector<OraEntry>& entries, const std::string& name,
                           int occurrence = 0) {
  // Found by plain text search rather than an XML parser, so it relies on stack.xml writing its
  // attributes in double quotes and each layer as a self-closing tag.
  const std::string& stack = ora_entry(entries, "stack.xml");
  size_t at = 0;
  // Each round starts one character past the last match, so occurrence 0 takes one search and
  // occurrence 1 takes two.
  for (int i = 0; i <= occurrence; ++i)
    at = stack.find("name=\"" + name + "\"", at + 1);
  EXPECT_NE(at, std::string::npos) << name;
  // Going back to the tag's opening makes the order of its attributes irrelevant. `name` must
  // belong to a layer: with a group's name this would run back to some earlier layer's tag.
  const size_t start = stack.rfind("<layer ", at);
  const std::string tag = stack.substr(start, stack.find("/>", at) - start);
  // The src attribute is the name of the file entry that holds the layer's PNG, so the pixels come
  // from the same archive as stack.xml.
  return {rgba_from_png(ora_entry(entries, attribute(tag, "src"))), std::stoll(attribute(tag, "x")),
          std::stoll(attribute(tag, "y")), std::stod(attribute(tag, "opacity"))};
}

// Straight-alpha source-over of `layer` (its alpha times `opacity`) onto `canvas`, in doubles.
void draw(const PaintedLayer& layer, double opacity, std::vector<double>* canvas, uint32_t width,
          uint32_t height) {
  // The canvas keeps colour from 0 to 255 but alpha from 0 to 1. Anything that reads it back must
  // scale only the fourth channel by 255.
  for (uint32_t y = 0; y < layer.pixels.height; ++y)
    for (uint32_t x = 0; x < layer.pixels.width; ++x) {
      // Signed 64-bit sums let a layer start left of or above the canvas: x = -2 gives cx = -2 for
      // its first column, which is skipped below instead of wrapping round.
      const int64_t cx = layer.x + x;
      const int64_t cy = layer.y + y;
      if (cx < 0 || cy < 0 || cx >= width || cy >= height)
        continue;
      const uint8_t* s = layer.pixels.at(x, y);
      double* d = &(*canvas)[(size_t(cy) * width + size_t(cx)) * 4];
      // Three factors make the source alpha: the pixel's own, the caller's and the layer's. A
      // pixel of alpha 255 in a layer of opacity 0.5, drawn with 1, gets 0.5.
      const double as = s[3] / 255.0 * opacity * layer.opacity;
      const double ab = d[3];
      const double ao = as + ab * (1 - as);
      // Colours are weighted by alpha and divided by the result's alpha, because the canvas is not
      // premultiplied. 200 at alpha 0.5 over an opaque 100 gives (200 x 0.5 + 100 x 0.5) / 1 =
      // 150. Where both are transparent, ao is 0 and the division must be avoided.
      for (int c = 0; c < 3; ++c)
        d[c] = ao > 0 ? (s[c] * as + d[c] * ab * (1 - as)) / ao : 0;
      d[3] = ao;
    }
}

// The painting as it looks with the outfit, eyes and mouth chosen, composited here from its own
// layers: the reference for laminor's picture of that combination.
Rgba painted(const std::vector<OraEntry>& entries, const std::string& outfit,
             const std::string& eyes, const std::string& mouth) {
  // The size of the painting's canvas. The bottom-centre origin that the test pairs with it,
  // 48,128, is half this width and the full height.
  const uint32_t width = 96;
  const uint32_t height = 128;
  std::vector<double> canvas(size_t{width} * height * 4, 0.0);
  // Drawn from the bottom up; each draw covers what came before, so the order of the calls in this
  // function is the stacking order of the painting.
  for (const char* name : {"sky", "shadow", "body"})
    draw(painted_layer(entries, name), 1, &canvas, width, height);
  // Both outfits have a layer named "clothes", so the name alone is not enough: the first one in
  // stack.xml belongs to school, the second to casual.
  draw(painted_layer(entries, "clothes", outfit == "school" ? 0 : 1), 1, &canvas, width, height);
  // Every eye layer gets this factor on top of its own opacity, so an opaque pixel in a layer of
  // opacity 1 ends at alpha 0.898 and lets the body show through a little.
  draw(painted_layer(entries, eyes), 0.898039, &canvas, width, height);
  if (mouth == "smile") {
    // The smile is a group: its two layers together (the tongue on top), then over the rest.
    std::vector<double> group(canvas.size(), 0.0);
    draw(painted_layer(entries, "line"), 1, &group, width, height);
    draw(painted_layer(entries, "tongue"), 1, &group, width, height);
    // The set keeps the smile as a single picture, mouth/smile.png, so the reference is rounded to
    // 8 bits at the same point before it meets the other layers.
    Rgba flat{width, height, std::vector<uint8_t>(group.size())};
    for (size_t i = 0; i < group.size(); i += 4) {
      // Colour already runs from 0 to 255 and is only rounded; alpha runs from 0 to 1 and is
      // scaled first.
      for (int c = 0; c < 3; ++c)
        flat.pixels[i + c] = static_cast<uint8_t>(std::lround(group[i + c]));
      flat.pixels[i + 3] = static_cast<uint8_t>(std::lround(group[i + 3] * 255));
    }
    // Position 0,0 and opacity 1, because the group was drawn at canvas size and the opacities of
    // its two layers are already in its alpha.
    draw({flat, 0, 0, 1}, 1, &canvas, width, height);
  } else {
    // Any other mouth is a single layer named like the choice itself, so it needs no group of its
    // own.
    draw(painted_layer(entries, mouth), 1, &canvas, width, height);
  }
  // The fringe goes on last, over the eyes and the mouth.
  draw(painted_layer(entries, "fringe"), 1, &canvas, width, height);
  Rgba out{width, height, std::vector<uint8_t>(canvas.size())};
  for (size_t i = 0; i < canvas.size(); i += 4) {
    // The same conversion as for the group: round the colour, scale the alpha by 255 and round it.
    for (int c = 0; c < 3; ++c)
      out.pixels[i + c] = static_cast<uint8_t>(std::lround(canvas[i + c]));
    out.pixels[i + 3] = static_cast<uint8_t>(std::lround(canvas[i + 3] * 255));
  }
  return out;
}

// The hot-spot of the description file beside `picture`.
std::pair<int64_t, int64_t> hot_spot(const std::string& picture) {
  // The last four characters are ".png", so top.png leads to top+description.txt in the same
  // folder.
  const std::string text = file_bytes(picture.substr(0, picture.size() - 4) + "+description.txt");
  const std::string marker = "#hot-spot\n";
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  // Recorded as a failure above; 0,0 only keeps the caller from reading past the end of the text.
  if (at == std::string::npos)
    return {0, 0};
  const std::string point = text.substr(at + marker.size());
  // std::stoll stops at the first character that is no part of a number, so "-5,-7\n" gives -5 as
  // it stands and -7 from the text after the comma.
  return {std::stoll(point), std::stoll(point.substr(point.find(',') + 1))};
}

// Where the composite of the layers `pictures` lies on the canvas with the origin at `origin`:
// the canvas grows to hold every layer, each placed by its hot-spot.
std::pair<int64_t, int64_t> composite_corner(const std::vector<std::string>& pictures,
                                             std::pair<int64_t, int64_t> origin) {
  // Starting from the largest value lets the first picture set both minimums. The list must not be
  // empty, or these values would come back as the corner.
  int64_t x = INT64_MAX;
  int64_t y = INT64_MAX;
  for (const std::string& picture : pictures) {
    // A hot-spot is the origin measured from the picture's top-left pixel, so origin minus
    // hot-spot is that pixel's place on the canvas. A picture at 5,5 has -5,-5 from the origin 0,0
    // and 43,123 from 48,128; both lead back to 5,5.
    const auto [hx, hy] = hot_spot(picture);
    x = std::min(x, origin.first - hx);
    y = std::min(y, origin.second - hy);
  }
  return {x, y};
}

// Runs the real program and returns its exit status and both output streams. The tests rely on
// three statuses: 0 for a set written with at most notes, 1 for a set written with warnings, and
// 255 for a refusal that writes no set.
ProcessResult import(const std::vector<std::string>& arguments, const char* locale = kUtf8Locale) {
  return run_process(LAMINOR_IMPORT_PATH, arguments, locale);
}

// Runs laminor inside the set's folder, because the two XML files are named relative to it and
// refer to their pictures by paths such as layers/a/S/p/top.png. The pictures come out in the
// set's merged folder, so this has to run before a test looks there.
ProcessResult composite(const std::string& folder) {
  ProcessOptions options;
  options.working_directory = folder;
  return run_process(LAMINOR_PATH, {"--format=png", "bs_define.xml", "bs_layer_files.xml"},
                     kUtf8Locale, options);
}

}  // namespace

// Runs the import and the compositing once for each of two origins and compares both with the same
// references: the origin may change the hot-spots but not how the layers lie on one another.
TEST(RunImportTest, EveryCombinationOfTheKritaPaintingMatchesThePainting) {
  TempFolder temp;
  const std::vector<OraEntry> entries = read_ora(kPainting);
  for (const auto& [origin_option, origin] :
       std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>>{
           {"--origin=top-left", {0, 0}}, {"--origin=bottom-centre", {48, 128}}}) {
    // Dropping the nine characters of "--origin=" gives each origin a folder of its own, such as
    // settop-left; an import into the folder of the first round would be refused as not empty.
    const std::string set = temp.path() + "/set" + origin_option.substr(9);
    ProcessResult run = import({origin_option, kPainting, set});
    ASSERT_EQ(run.status, 0) << run.err;
    // Not even a note is expected: everything in this painting can be kept.
    EXPECT_EQ(run.err, "");
    run = composite(set);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string front = set + "/layers/mio/M/front/";
    // The state the painting was saved in: its own merged image is the reference.
    const std::string saved = set + "/merged/mio+M+front+school+default+mouth+smile+eyes+open.png";
    // The plain layers, which every combination shows, and one choice from each of the outfit,
    // eyes and mouth groups. Their order does not matter, as composite_corner only takes minimums.
    const std::vector<std::string> saved_layers = {front + "sky.png",
                                                   front + "shadow.png",
                                                   front + "body.png",
                                                   front + "fringe.png",
                                                   front + "outfit/school/clothes.png",
                                                   front + "eyes/open.png",
                                                   front + "mouth/smile.png"};
    // A composite is only as large as its layers together need, and its corner need not be the
    // canvas corner. This offset lines it up with the reference, which covers the whole canvas.
    const auto [x, y] = composite_corner(saved_layers, origin);
    const int merged_difference = largest_difference(
        rgba_from_png(ora_entry(entries, "mergedimage.png")), read_rgba(saved), x, y);
    // The set stores each layer's opacity rounded into 8-bit alpha, so equality to the last step
    // cannot be asked for; 3 of 255 is the limit here and below.
    EXPECT_LE(merged_difference, 3);
    // Printed on passing runs too, so that a difference creeping up towards the limit can be seen.
    std::printf("largest premultiplied difference from mergedimage.png (%s): %d\n",
                origin_option.c_str(), merged_difference);
    // Every other combination against the painting's own layers with those shown.
    size_t pictures = 0;
    for (const char* outfit : {"school", "casual"})
      for (const char* mouth : {"smile", "flat"})
        for (const char* eyes : {"open", "closed", "happy"}) {
          // The name lists the outfit, then the hairstyle, then each part group with its choice.
          // "default" fills the hairstyle's place, as this painting has no hairstyles.
          const std::string name = set + "/merged/mio+M+front+" + outfit + "+default+mouth+" +
                                   mouth + "+eyes+" + eyes + ".png";
          // ASSERT rather than EXPECT: without the file there is nothing to read and compare
          // below.
          ASSERT_TRUE(fs::exists(name)) << name;
          // Worked out anew for each combination, since another outfit or mouth may reach further
          // left or up and so move the corner.
          const auto [cx, cy] =
              composite_corner({front + "sky.png", front + "shadow.png", front + "body.png",
                                front + "fringe.png", front + "outfit/" + outfit + "/clothes.png",
                                front + "eyes/" + eyes + ".png", front + "mouth/" + mouth + ".png"},
                               origin);
          EXPECT_LE(
              largest_difference(painted(entries, outfit, eyes, mouth), read_rgba(name), cx, cy), 3)
              << name;
          ++pictures;
        }
    // The loops have found 2 x 2 x 3 = 12 files; the same count in the folder shows that laminor
    // wrote no further combinations.
    EXPECT_EQ(std::distance(fs::directory_iterator(set + "/merged"), fs::directory_iterator()),
              static_cast<long>(pictures));
    // The set checks clean: its straight alpha is declared on the root.
    ProcessOptions options;
    // As in composite, the check runs inside the set, because its two files are given by relative
    // names.
    options.working_directory = set;
    run = run_process(LAMINOR_PATH, {"--check", "bs_define.xml", "bs_layer_files.xml"}, kUtf8Locale,
                      options);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
  }
}

// Only the saved state is compared pixel by pixel, against the merged image stored in the PSD; the
// other combinations are just counted.
TEST(RunImportTest, TheGimpPsdPaintingsSavedStateMatchesItsMergedImage) {
  TempFolder temp;
  PsdPainting psd;
  std::string error;
  ASSERT_TRUE(read_psd_file(kPsdPainting, &psd, &error)) << error;
  // Without a stored merged image there is no reference, so the test stops here rather than
  // compare with empty pixels.
  ASSERT_TRUE(psd.has_merged);
  const Rgba merged{psd.merged.width, psd.merged.height, psd.merged.rgba};
  for (const auto& [origin_option, origin] :
       std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>>{
           {"--origin=top-left", {0, 0}}, {"--origin=bottom-centre", {32, 48}}}) {
    const std::string set = temp.path() + "/set" + origin_option.substr(9);
    ProcessResult run = import({origin_option, kPsdPainting, set});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    run = composite(set);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string front = set + "/layers/ren/S/front/";
    // In this painting's names the eyes come before the mouth, the other way round from the Krita
    // painting's.
    const std::string saved = set + "/merged/ren+S+front+school+default+eyes+open+mouth+smile.png";
    const auto [x, y] = composite_corner(
        {front + "sky.png", front + "body.png", front + "outfit/school/clothes.png",
         front + "mouth/smile.png", front + "eyes/open.png", front + "fringe.png"},
        origin);
    // The reference starts at 0,0 of the canvas and the composite at x,y, as in the Krita test.
    const int difference = largest_difference(merged, read_rgba(saved), x, y);
    EXPECT_LE(difference, 3);
    std::printf("largest premultiplied difference from the PSD's merged image (%s): %d\n",
                origin_option.c_str(), difference);
    // Two outfits, two eyes and two mouths.
    EXPECT_EQ(std::distance(fs::directory_iterator(set + "/merged"), fs::directory_iterator()), 8);
  }
}

// Builds its files from layer records, so each box, opacity and block is known and the expected
// bytes can be worked out by hand.
TEST(RunImportTest, ARawChannelPsdGivesItsLayersWithTheirOpacityAndGroups) {
  ScratchFolder folder;
  PsdLayer background{.name = "bg", .top = 0, .left = 0, .bottom = 3, .right = 4};
  background.rgba = psd_pixels(4, 3, {9, 9, 9, 255});
  // Layer records run from the bottom of the panel to the top, so a group is written backwards:
  // first this divider, then its layers, then the record that bears the group's name. With the
  // divider after the layers, they would not be inside "eyes".
  PsdLayer end{.name = "</Layer group>", .section = 3};
  // A box two pixels wide and one high, from 1,1 to 3,2, which is why two pixels of RGBA follow.
  // The opacity is 153 / 255 = 0.6.
  PsdLayer open{.name = "open", .top = 1, .left = 1, .bottom = 2, .right = 3, .opacity = 153};
  open.rgba = {200, 100, 50, 255, 10, 20, 30, 100};
  // The flag does not keep this layer out of the set: as a choice of the eyes group its picture is
  // expected below.
  PsdLayer shut{.name = "shut", .top = 0, .left = 0, .bottom = 1, .right = 1, .flags = 0x02};
  shut.rgba = psd_pixels(1, 1, {1, 2, 3, 255});
  PsdLayer eyes{.name = "eyes", .section = 1};
  write_psd("a+b+c.psd", psd_file(4, 3, {background, end, open, shut, eyes}, {}, false));
  ProcessResult run = import({"a+b+c.psd", "set"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A note alone leaves the exit status at 0, unlike the warnings further down.
  EXPECT_EQ(run.err, "a+b+c.psd: note: the file holds no merged image\n");
  const Rgba layer = read_rgba("set/layers/a/b/c/eyes/open.png");
  // An ASSERT, because the comparison of all eight bytes below makes sense only for a picture of
  // two pixels.
  ASSERT_EQ(layer.width, 2u);
  // Its 60 % opacity in its alpha, rounded to nearest: 255 x 0.6 = 153, 100 x 0.6 = 60.
  EXPECT_EQ(std::vector<uint8_t>(layer.pixels.begin(), layer.pixels.end()),
            (std::vector<uint8_t>{200, 100, 50, 153, 10, 20, 30, 60}));
  // The first line is the layer's place in the panel, group first. With no --origin the origin is
  // the canvas's top-left corner, so a layer at 1,1 has the hot-spot 0 - 1, 0 - 1.
  EXPECT_EQ(file_bytes("set/layers/a/b/c/eyes/open+description.txt"),
            "eyes / open\n#hot-spot\n-1,-1\n");
  EXPECT_TRUE(fs::exists("set/layers/a/b/c/eyes/shut.png"));
  EXPECT_TRUE(fs::exists("set/layers/a/b/c/bg.png"));
  // A text layer is kept as its pixels and an adjustment layer left out, each with a warning.
  PsdLayer title = background;
  // Shares the box and pixels of "bg", so the added block is what makes it a text layer.
  title.name = "title";
  title.blocks = {psd_block("TySh", std::string(4, '\0'))};
  // Has neither a box nor pixels, only its block, so nothing could be drawn for it.
  PsdLayer curves{.name = "curves", .blocks = {psd_block("curv", std::string(4, '\0'))}};
  write_psd("d+e+f.psd", psd_file(4, 3, {background, title, curves}, {}, true));
  run = import({"d+e+f.psd", "set2"});
  // Warnings give status 1, yet the set is written, as the checks for its files below show.
  EXPECT_EQ(run.status, 1) << run.err;
  // Records are counted from 1 in file order, that is from the bottom: bg is 1, title 2 and curves
  // 3.
  EXPECT_NE(run.err.find("d+e+f.psd: layer \"curves\" (layer record 3): warning: an adjustment "
                         "or fill layer ('curv'); left out\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("d+e+f.psd: layer \"title\" (layer record 2): warning: a text layer"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists("set2/layers/d/e/f/title.png"));
  EXPECT_FALSE(fs::exists("set2/layers/d/e/f/curves.png"));
}

TEST(RunImportTest, BadPsdFilesGetOneLineAndWriteNothing) {
  ScratchFolder folder;
  PsdLayer layer{.name = "ink", .top = 0, .left = 0, .bottom = 2, .right = 2};
  layer.rgba = psd_pixels(2, 2, {1, 2, 3, 255});
  // The twelve bytes are the merged image: 2 x 2 pixels with three channels each. Each broken
  // variant below starts from this file or from its layer.
  const std::string good = psd_file(2, 2, {layer}, std::vector<uint8_t>(12, 5), true);
  PsdLayer zipped = layer;
  zipped.compression_override = 3;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // "cut" ends at byte 60, inside the section that starts at 34. "grey" replaces the two bytes of
  // the colour mode at 24; its string needs the explicit length 2, as it starts with a zero byte
  // that would otherwise end it. "merged cut" lacks only the last byte, so even damage after all
  // the layers must stop the import.
  const std::vector<Case> cases = {
      {"cut", good.substr(0, 60), "the layer and mask section (at byte 34) is "},
      {"grey", good.substr(0, 24) + std::string("\0\1", 2) + good.substr(26),
       "colour mode grayscale (1); this program reads RGB only"},
      {"zip", psd_file(2, 2, {zipped}, {}, true),
       "layer \"ink\" (layer record 1): channel -1 is ZIP-compressed"},
      {"merged cut", good.substr(0, good.size() - 1), "the merged image: "},
  };
  for (const Case& c : cases) {
    // Adding "+a+b" gives the name its three fields, so the refusal comes from the bytes and not
    // from the file name.
    const std::string path = std::string(c.name) + "+a+b.psd";
    write_psd(path, c.bytes);
    const ProcessResult run = import({path, "set"});
    EXPECT_EQ(run.status, 255) << c.name;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the file's path.
    EXPECT_EQ(run.err.rfind(path + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The cases share the folder "set", so each one must leave it absent for the next check to
    // mean anything.
    EXPECT_FALSE(fs::exists("set")) << c.name;
  }
}

// One painting checks the cut to visible pixels, the rounding of opacity, the hot-spots from four
// origins and the drawing order.
TEST(RunImportTest, LayersAreCutToTheirPixelsWithTheirOpacityAndStackedInPanelOrder) {
  ScratchFolder folder;
  // A layer at half opacity: alpha 255 becomes 128 and 3 becomes 2 (nearest, halves up).
  Rgba half = filled(6, 5, {0, 0, 0, 0});
  // Opaque pixels at columns 1 to 3 of row 2 and one faint pixel at column 2 of row 3: the
  // smallest box around them is 3 x 2, starting at 1,2 of the 6 x 5 picture.
  for (uint32_t x = 1; x < 4; ++x)
    std::copy_n(std::array<uint8_t, 4>{200, 100, 50, 255}.data(), 4, &half.pixels[(2 * 6 + x) * 4]);
  half.pixels[(3 * 6 + 2) * 4 + 3] = 3;
  write_ora("a+S+p.ora",
            {{"stack.xml", stack_xml(20, 10,
                                     "<layer name=\"top\" src=\"t.png\" x=\"4\" y=\"3\" "
                                     "opacity=\"0.5\"/>\n"
                                     "<stack name=\"g\"><layer name=\"one\" src=\"o.png\" x=\"0\" "
                                     "y=\"0\"/></stack>\n"
                                     "<layer name=\"bottom\" src=\"o.png\" x=\"10\" y=\"1\"/>\n")},
             {"t.png", png_from_rgba(half)},
             {"o.png", png_from_rgba(filled(2, 2, {9, 9, 9, 255}))}});
  const ProcessResult run = import({"a+S+p.ora", "set"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Rgba top = read_rgba("set/layers/a/S/p/top.png");
  // The sizes are asserted before single pixels are read, since at() below relies on them.
  ASSERT_EQ(top.width, 3u);
  ASSERT_EQ(top.height, 2u);
  EXPECT_EQ(top.at(0, 0)[3], 128);
  // The faint pixel at 2,3 lies at 1,1 once the box starts at 1,2.
  EXPECT_EQ(top.at(1, 1)[3], 2);
  // A transparent pixel inside the box stays: the cut takes off whole rows and columns at the
  // edges only.
  EXPECT_EQ(top.at(0, 1)[3], 0);
  // Its top-left pixel lies at 5,5 of the canvas: the hot-spot from the top-left is -5,-5.
  EXPECT_EQ(file_bytes("set/layers/a/S/p/top+description.txt"), "top\n#hot-spot\n-5,-5\n");
  // Every other origin moves every hot-spot by the same amount (the canvas is 20 x 10).
  for (const auto& [origin, hot_spot] : std::vector<std::pair<std::string, std::string>>{
           {"centre", "5,0"}, {"bottom-centre", "5,5"}, {"10,-2", "5,-7"}}) {
    const std::string set = "set-" + origin;
    ASSERT_EQ(import({"--origin=" + origin, "a+S+p.ora", set}).status, 0) << origin;
    // Each is the origin minus the pixel's place 5,5: centre 10,5 gives 5,0, bottom-centre 10,10
    // gives 5,5, and 10,-2 gives 5,-7. An origin may lie outside the canvas.
    EXPECT_EQ(file_bytes(set + "/layers/a/S/p/top+description.txt"),
              "top\n#hot-spot\n" + hot_spot + "\n")
        << origin;
  }
  // stack.xml lists the topmost layer first, while z grows upwards in steps of 10. The last entry
  // gets 0, the layer inside the group 10 and the first entry 20.
  const std::string layers = file_bytes("set/bs_layer_files.xml");
  EXPECT_NE(layers.find("<layer src=\"layers/a/S/p/bottom.png\" z=\"0\"/>\n"
                        "    <layer src=\"layers/a/S/p/g/one.png\" z=\"10\"/>\n"
                        "    <layer src=\"layers/a/S/p/top.png\" z=\"20\"/>"),
            std::string::npos)
      << layers;
  const std::string definition = file_bytes("set/bs_define.xml");
  // The pictures hold straight alpha, and laminor learns this from the root element.
  EXPECT_NE(definition.find("<bs_define model=\"layered\" alpha=\"straight\">"), std::string::npos);
}

TEST(RunImportTest, TheConventionMapsGroupsToLevelsPartsAndDefaults) {
  ScratchFolder folder;
  const std::string dot = png_from_rgba(filled(1, 1, {1, 2, 3, 255}));
  auto layer = [](const std::string& name) {
    return "<layer name=\"" + name + "\" src=\"d.png\" x=\"1\" y=\"1\"/>";
  };
  // Outfits by the English name in another letter case, hairstyles by the class word inside
  // one of them, a part group whose second part is a group flattened into one, and plain layers
  // at each level.
  write_ora(
      "sketch.ora",
      {{"stack.xml",
        stack_xml(4, 4,
                  layer("lines") + "<stack name=\"eyes\">" + layer("open") +
                      "<stack name=\"wink\">" + layer("l") + layer("r") + "</stack></stack>" +
                      "<stack name=\"Outfit\"><stack name=\"school\">" + layer("tie") +
                      "<stack name=\"髪型\"><stack name=\"long\">" + layer("hair") + "</stack>" +
                      layer("short") + "</stack></stack>" + layer("casual") + "</stack>")},
       {"d.png", dot}});
  // With one field in its name and the size from the option, sketch.ora stands for sketch+S
  // without a pose.
  ProcessResult run = import({"--size=S", "sketch.ora", "sketch+S+down.ora", "set"});
  EXPECT_EQ(run.status, 255);  // the second painting does not exist: nothing is written
  EXPECT_NE(run.err.find("Could not open sketch+S+down.ora"), std::string::npos) << run.err;
  // The first painting is readable, yet nothing of it is written: a failure in one painting stops
  // the whole import.
  EXPECT_FALSE(fs::exists("set"));
  write_ora("sketch+S+down.ora",
            {{"stack.xml", stack_xml(4, 4, "<stack name=\"eyes\">" + layer("x") + "</stack>")},
             {"d.png", dot}});
  // sketch.ora with --size=S is all of sketch+S, which the other painting lies in.
  run = import({"--size=S", "sketch.ora", "sketch+S+down.ora", "set"});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("sketch+S+down.ora: it and sketch.ora are both below \"sketch+S\""),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists("set"));
  // A file name of more fields than three is refused, unless the options give all three.
  fs::copy("sketch.ora", "my+sketch+v2+final.ora");
  // Four fields could be shared out among character, size and pose in more than one way, so the
  // name is refused.
  run = import({"my+sketch+v2+final.ora", "other"});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("my+sketch+v2+final.ora: the file name has 4 fields"), std::string::npos)
      << run.err;
  // With all three given as options, the fields of the file name no longer count, and the layers
  // land in a/b/c.
  run = import({"--character=a", "--size=b", "--pose=c", "my+sketch+v2+final.ora", "other"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists("other/layers/a/b/c/lines.png"));
  // The options hold for every painting, over their file names.
  fs::rename("sketch.ora", "x+y+up.ora");
  // The options replace x and y but leave the pose from the file name, so x+y+up.ora becomes
  // sketch+S+up and can stand beside sketch+S+down.
  run = import({"--character=sketch", "--size=S", "x+y+up.ora", "sketch+S+down.ora", "set"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = composite("set");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator("set/merged"))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no fixed order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  // For "up", casual without a hairstyle and school with long or short make three figures, times
  // two eyes gives six; "down" adds one. The hairstyles inside school are not offered to casual.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "sketch+S+down+default+default+eyes+x.png",
                       "sketch+S+up+casual+default+eyes+open.png",
                       "sketch+S+up+casual+default+eyes+wink.png",
                       "sketch+S+up+school+long+eyes+open.png",
                       "sketch+S+up+school+long+eyes+wink.png",
                       "sketch+S+up+school+short+eyes+open.png",
                       "sketch+S+up+school+short+eyes+wink.png",
                   }));
  const std::string definition = file_bytes("set/bs_define.xml");
  // The pieces include line breaks and indentation, so a change in how the file is laid out fails
  // here too. The src of "wink" is one picture although the group has two layers.
  for (const char* part : {
           "<meta class=\"lines\" default=\"lines\">",  // a plain layer: a default of the pose
           "<meta class=\"服装\" id=\"school\">\n"
           "          <meta class=\"tie\" default=\"tie\">",  // ... and of the outfit
           "<meta class=\"髪型\" id=\"short\">\n"
           "            <meta class=\"髪型\" default=\"short\">",  // a layer as an instance
           "<meta id=\"wink\" src=\"layers/sketch/S/up/eyes/wink.png\"/>",
       })
    EXPECT_NE(definition.find(part), std::string::npos) << part << "\n" << definition;
}

TEST(RunImportTest, AHairstyleGroupBesideTheOutfitsGivesEveryOutfitItsHairstyles) {
  ScratchFolder folder;
  const std::string dot = png_from_rgba(filled(1, 1, {1, 2, 3, 255}));
  auto layer = [](const std::string& name) {
    return "<layer name=\"" + name + "\" src=\"d.png\"/>";
  };
  // Outfit "a" is a plain layer and "b" a group; either can be an outfit. The hairstyles below mix
  // the two forms in the same way.
  const std::string outfits = "<stack name=\"outfit\">" + layer("a") + "<stack name=\"b\">" +
                              layer("shirt") + "</stack></stack>";
  const std::string hairstyles = "<stack name=\"hairstyle\"><stack name=\"x\">" + layer("hair") +
                                 "</stack>" + layer("y") + "</stack>";
  // The eyes group stands between the hairstyles and the outfits: the two need not be neighbours
  // in the panel to be combined.
  write_ora("m+L+up.ora", {{"stack.xml", stack_xml(4, 4,
                                                   hairstyles + "<stack name=\"eyes\">" +
                                                       layer("open") + "</stack>" + outfits)},
                           {"d.png", dot}});
  ProcessResult run = import({"m+L+up.ora", "set"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(composite("set").status, 0);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator("set/merged"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Two outfits times two hairstyles times one pair of eyes. Unlike a hairstyle group inside one
  // outfit, this one reaches them all.
  EXPECT_EQ(names,
            (std::vector<std::string>{"m+L+up+a+x+eyes+open.png", "m+L+up+a+y+eyes+open.png",
                                      "m+L+up+b+x+eyes+open.png", "m+L+up+b+y+eyes+open.png"}));
  // Their layers are one file each, shared by every outfit.
  EXPECT_TRUE(fs::exists("set/layers/m/L/up/hairstyle/x/hair.png"));
  // An outfit with a hairstyle of the same name of its own is refused.
  write_ora("m+L+up.ora",
            {{"stack.xml", stack_xml(4, 4,
                                     hairstyles + "<stack name=\"outfit\"><stack name=\"b\">" +
                                         "<stack name=\"hairstyle\">" + layer("y") +
                                         "</stack></stack></stack>")},
             {"d.png", dot}});
  // Goes to a new folder, as "set" now holds the first result and would be refused for that reason
  // instead.
  run = import({"m+L+up.ora", "set2"});
  EXPECT_EQ(run.status, 255);
  // Two hairstyles named "y" for outfit "b" would claim the same place in the set.
  EXPECT_NE(run.err.find("group \"hairstyle\" (stack.xml line 4): outfit \"b\" has a hairstyle "
                         "\"y\" of its own too"),
            std::string::npos)
      << run.err;
}

// A painting whose stack.xml lists `layers` over one picture, d.png.
void write_named_painting(const std::string& path, const std::string& layers) {
  write_ora(path, {{"stack.xml", stack_xml(4, 4, layers)},
                   {"d.png", png_from_rgba(filled(1, 1, {1, 2, 3, 255}))}});
}

TEST(RunImportTest, NamesThatCannotMakeFilesAreRefusedWithTheirPlaceInThePanel) {
  ScratchFolder folder;
  struct Case {
    std::string layers;
    std::string message;
  };
  auto layer = [](const std::string& name) {
    return "<layer name=\"" + name + "\" src=\"d.png\"/>";
  };
  // Layer and group names become file and folder names, which decides what is refused. "+"
  // separates fields, ".." and "/" would change the folder, and "Open" beside "open" would be one
  // file where letter case is ignored. The reference &#9; is a tab once the XML is read. Outfits
  // inside an outfit have no level to go to.
  const std::vector<Case> cases = {
      {"<stack name=\"eyes\">" + layer("open+1") + "</stack>",
       "layer \"eyes / open+1\" (stack.xml line 4): the name holds \"+\""},
      {layer("a&#9;b"), "the name holds a control character"},
      {"<stack name=\"..\">" + layer("x") + "</stack>",
       "group \"..\" (stack.xml line 4): the name holds \"..\""},
      {layer("a/b"), "the name holds a folder separator"},
      {layer(""), "the name has no name"},
      {"<stack name=\"eyes\">" + layer("Open") + layer("open") + "</stack>",
       "layer \"eyes / open\" (stack.xml line 4): the name differs from \"eyes / Open\" only in "
       "letter case"},
      {layer("ink") + layer("ink"), "a second layer named \"ink\" in one group"},
      {"<stack name=\"outfit\"><stack name=\"a\"><stack name=\"outfit\">" + layer("x") +
           "</stack></stack></stack>",
       "a group of outfits cannot stand inside a outfit"},
  };
  for (const Case& c : cases) {
    // The same file is written anew for each case, so only the layer list changes between runs.
    write_named_painting("a+b+c.ora", c.layers);
    const ProcessResult run = import({"a+b+c.ora", "set"});
    EXPECT_EQ(run.status, 255) << c.layers;
    EXPECT_NE(run.err.find("a+b+c.ora: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists("set"));
  }
  // A name the narrow code page cannot hold: CP932 has no emoji, UTF-8 takes it.
  write_named_painting("a+b+c.ora", layer("\xF0\x9F\x98\x80"));
  // The locale decides the encoding of file names, so the same painting may be accepted in one and
  // refused in another.
  ProcessResult run = import({"a+b+c.ora", "set"}, kShiftJisLocale);
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("cannot be written in CP932"), std::string::npos) << run.err;
  // A name that CP932 holds becomes a CP932 file name.
  write_named_painting("a+b+c.ora", "<stack name=\"目\">" + layer("開き") + "</stack>");
  run = import({"a+b+c.ora", "set"}, kShiftJisLocale);
  EXPECT_EQ(run.status, 0) << run.err;
  // The path is spelled in the bytes that must be on the disk, two for each character. The UTF-8
  // names used in stack.xml would not match.
  EXPECT_TRUE(fs::exists("set/layers/a/b/c/\x96\xda/\x8a\x4a\x82\xab.png"));
}

TEST(RunImportTest, BadPaintingsGetOneLineAndWriteNothing) {
  ScratchFolder folder;
  // The real Krita file, of which the "truncated" case keeps only the first half.
  const std::string good = file_bytes(kPainting);
  const std::string dot = png_from_rgba(filled(1, 1, {1, 2, 3, 255}));
  const std::string one_layer = stack_xml(4, 4, "<layer name=\"x\" src=\"d.png\"/>");
  struct Case {
    std::string name;
    std::vector<OraEntry> entries;  // none: the bytes of `raw`
    std::string raw;
    std::string message;
  };
  // Each case is broken in one way. A ZIP keeps its directory at the end, so half a file cannot be
  // listed. The zeros and "../d.png" are entries that no layer uses, and they still stop the
  // import. The zeros come to 8 x 1048576 = 8388608 bytes but pack to very little.
  const std::vector<Case> cases = {
      {"truncated", {}, good.substr(0, good.size() / 2), "not a readable OpenRaster file (zip: "},
      {"bomb",
       {{"stack.xml", one_layer}, {"d.png", dot}, {"data/zeros.png", std::string(8 << 20, '\0')}},
       "",
       "entry \"data/zeros.png\" unpacks to 8388608 bytes from "},
      {"climbing",
       {{"stack.xml", one_layer}, {"../d.png", dot}},
       "",
       "entry \"../d.png\" leads outside the file"},
      {"climbing src",
       {{"stack.xml", stack_xml(4, 4, "<layer name=\"x\" src=\"/etc/d.png\"/>")}, {"d.png", dot}},
       "",
       "layer \"x\" (stack.xml line 4): its src leads outside the file"},
      {"missing layer",
       {{"stack.xml", one_layer}},
       "",
       "layer \"x\" (stack.xml line 4): the file holds no d.png"},
      {"not well-formed",
       {{"stack.xml", "<image w=\"4\" h=\"4\"><stack>\n<layer></stack>"}},
       "",
       "stack.xml is not well-formed: line 2: "},
      {"no stack", {{"d.png", dot}}, "", "no stack.xml: not an OpenRaster file"},
      {"not a picture",
       {{"stack.xml", one_layer}, {"d.png", "GIF89a"}},
       "",
       "layer \"x\" (stack.xml line 4): "},
      {"canvas",
       {{"stack.xml", stack_xml(100000, 100000, "")}},
       "",
       "the canvas is 100000x100000, too large for this program"},
  };
  for (const Case& c : cases) {
    if (c.entries.empty()) {
      // The stream is a temporary that closes at the end of the statement, so the bytes are on the
      // disk before the import starts.
      std::ofstream(c.name + "+a+b.ora", std::ios::binary) << c.raw;
    } else {
      write_ora(c.name + "+a+b.ora", c.entries);
    }
    const ProcessResult run = import({c.name + "+a+b.ora", "set"});
    EXPECT_EQ(run.status, 255) << c.name;
    EXPECT_EQ(run.err.rfind(c.name + "+a+b.ora: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    // One newline in all, so a bad file gives neither a second message nor the usage text.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists("set")) << c.name;
  }
}

TEST(RunImportTest, OnlyANewOrEmptyFolderIsWritten) {
  ScratchFolder folder;
  write_named_painting("a+b+c.ora", "<stack name=\"g\"><layer name=\"x\" src=\"d.png\"/></stack>");
  fs::create_directory("set");
  // Also a temporary stream: the file exists, closed, before the import looks into the folder.
  std::ofstream("set/keep.txt") << "mine";
  ProcessResult run = import({"a+b+c.ora", "set"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "set: the folder is not empty; give a new folder for the set\n");
  // The user's file is still there and nothing was added beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator("set"), fs::directory_iterator()), 1);
  fs::remove("set/keep.txt");
  // The folder itself remains and is now empty, which is accepted; so is a slash at the end of its
  // name.
  run = import({"a+b+c.ora", "set/"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists("set/bs_define.xml"));
}

// Losses are reported while the set is still written, so the status is 1 and not 255.
TEST(RunImportTest, WhatTheSetCannotKeepIsSaid) {
  ScratchFolder folder;
  write_ora(
      "a+b+c.ora",
      {{"stack.xml", stack_xml(4, 4,
                               "<stack name=\"g\">"
                               "<layer name=\"m\" src=\"d.png\" composite-op=\"svg:multiply\"/>"
                               "<layer name=\"c\" src=\"d.png\" composite-op=\"svg:src-atop\"/>"
                               "<layer name=\"far\" src=\"big.png\" x=\"2\" y=\"2\"/>"
                               "<layer name=\"none\" src=\"clear.png\"/>"
                               "</stack>\n<stack name=\"e\"></stack>\n"
                               "<layer name=\"sketch\" src=\"d.png\" visibility=\"hidden\"/>\n"
                               "<text name=\"t\"/>")},
       {"d.png", png_from_rgba(filled(1, 1, {1, 2, 3, 255}))},
       {"big.png", png_from_rgba(filled(5, 5, {1, 2, 3, 255}))},
       {"clear.png", png_from_rgba(filled(3, 3, {1, 2, 3, 0}))}});
  const ProcessResult run = import({"a+b+c.ora", "set"});
  EXPECT_EQ(run.status, 1) << run.err;
  // Each message is searched for on its own, so their order is left open. Those that end in a line
  // break are checked to their last word.
  for (const char* line : {
           "a+b+c.ora: layer \"g / m\" (stack.xml line 4): warning: blend mode \"svg:multiply\" "
           "is not kept: laminor draws every layer over the one below (normal)\n",
           "a+b+c.ora: layer \"g / c\" (stack.xml line 4): warning: clipping (svg:src-atop) is "
           "not kept",
           "a+b+c.ora: group \"e\" (stack.xml line 5): warning: an empty group; left out\n",
           "a+b+c.ora: layer \"sketch\" (stack.xml line 6): note: hidden; left out\n",
           "a+b+c.ora: stack.xml line 7: <text> is not a layer or a group; left out\n",
           "a+b+c.ora: layer \"g / far\" (stack.xml line 4): warning: it reaches past the "
           "canvas, where it is cut off\n",
           "a+b+c.ora: layer \"g / none\" (stack.xml line 4): warning: no visible pixel; kept as "
           "one transparent pixel\n",
       })
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  // The 5 x 5 picture starts at 2,2 of a 4 x 4 canvas, so 4 - 2 = 2 columns remain.
  EXPECT_EQ(read_rgba("set/layers/a/b/c/g/far.png").width, 2u);
}

TEST(RunImportTest, CommandLineLikeTheOtherPrograms) {
  ProcessResult run = import({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "laminor-import 1.0.0\n");
  run = import({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--origin=ORIGIN"), std::string::npos);
  // In turn: a painting without a folder for the set, an origin that does not exist, an unknown
  // option, and an option without its value.
  for (const std::vector<std::string>& line :
       std::vector<std::vector<std::string>>{{"only.ora"},
                                             {"--origin=middle", "a.ora", "set"},
                                             {"--bogus", "a.ora", "set"},
                                             {"--pose"}}) {
    run = import(line);
    EXPECT_EQ(run.status, 255) << line[0];
    // A wrong command line is answered with the program's description first, unlike a bad
    // painting, which gets a single line.
    EXPECT_EQ(run.err.rfind("laminor-import: reads layered OpenRaster and Photoshop paintings", 0),
              0u)
        << run.err;
  }
  // The description alone would not show what was wrong, so the output must also name the bad
  // value and the accepted ones.
  EXPECT_NE(
      import({"--origin=middle", "a.ora", "set"})
          .err.find("--origin=middle: the origin must be top-left, bottom-centre, centre or X,Y"),
      std::string::npos);
}
