// laminor run with --manifest and --trim: every picture's origin and layers as the hot-spots
// place them, trimmed pictures as the full composites cut down, failed combinations, shards
// joined, and the entries kept from an earlier run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "general/json.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

// One layer picture of a random set, as the test wrote it.
struct TestLayer {
  // The two names differ on purpose of the format: define.xml and layers.xml speak of the .png,
  // while the picture on disk is the .bmp with the hot-spot in name + "+description.txt".
  std::string name;  // the source is name + ".png", the file name + ".bmp"
  // The hot-spot counts from the picture's top-left corner and may lie outside the picture: sizes
  // run from 1 to 6, hot-spots from -4 to 9.
  int w, h, hot_x, hot_y;
  uint32_t bytes_per_pixel;
  // Drawn from 0 to 3, so equal values are common and the order among equals gets tested too.
  uint32_t z;  // in the layer set
};

// A random set: one look, parts p0.. under one part group (the last two with the same id, so
// one output name has two combinations), and defaults d0.. with random z, every picture of
// random size, hot-spot and alpha (half the pixels transparent).
struct RandomSet {
  std::vector<TestLayer> parts, defaults;
  // Runs parallel to parts: part_ids[i] is the id under which parts[i] stands in the definition.
  // Ids may repeat, picture names may not.
  std::vector<std::string> part_ids;
};

// Writes the two files a layer consists of, the picture and its hot-spot. Paths are relative, so
// the test's scratch folder has to exist before this is called.
void write_layer(const TestLayer& layer, std::mt19937& random) {
  std::vector<std::vector<Pixel>> rows(layer.h, std::vector<Pixel>(layer.w));
  for (auto& row : rows) {
    for (Pixel& p : row) {
      // A braced list is evaluated from left to right, so the draws come in a fixed order and one
      // seed gives the same pixels each time. The alpha takes one draw to choose and a second only
      // when the pixel isn't forced to 0.
      p = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
           static_cast<uint8_t>(random()), static_cast<uint8_t>(random() % 2 ? random() : 0)};
    }
  }
  write_file(layer.name + ".bmp", bmp_file(rows, layer.bytes_per_pixel));
  write_file(layer.name + "+description.txt", hot_spot(layer.hot_x, layer.hot_y));
}

// Writes the pictures, define.xml and layers.xml of one set into the current folder and returns
// what the test needs to work out the expected results itself. Both the shape of the set and its
// pixels follow from the seed alone.
RandomSet write_random_set(unsigned seed) {
  std::mt19937 random(seed);
  // Both ends are included: between(-4, 9) has 14 values, and a draw of 27 gives 27 % 14 - 4 = 9.
  // The remainder is used rather than uniform_int_distribution, whose results may differ between
  // standard libraries, while the numbers of mt19937 are fixed.
  auto between = [&random](int least, int most) {
    return least + static_cast<int>(random() % static_cast<unsigned>(most - least + 1));
  };
  RandomSet set;
  auto make = [&](const std::string& name, uint32_t bytes_per_pixel) {
    // The order of these members is also the order of the draws, and the z is drawn before any
    // pixel. Moving or adding a draw changes each set that follows from a given seed.
    TestLayer layer{name,
                    between(1, 6),
                    between(1, 6),
                    between(-4, 9),
                    between(-4, 9),
                    bytes_per_pixel,
                    static_cast<uint32_t>(between(0, 3))};
    write_layer(layer, random);
    return layer;
  };
  // At least two parts are needed, since the last one takes over the id of the one before it.
  const int parts = between(2, 4);
  for (int i = 0; i < parts; ++i) {
    set.parts.push_back(make("p" + std::to_string(i), i == 1 ? 3 : 4));  // p1 is 3-byte.
    set.part_ids.push_back(std::to_string(i));
  }
  // Four parts get the ids 0, 1, 2, 2 and three get 0, 1, 1. With two parts both are 0, and the
  // 3-byte p1 is then the one that gives the only entry.
  set.part_ids.back() = set.part_ids[parts - 2];  // The last two share their output name.
  const int defaults = between(0, 3);
  for (int i = 0; i < defaults; ++i)
    set.defaults.push_back(make("d" + std::to_string(i), 4));

  // Six elements are opened in all, three here and three after the defaults, and the six closing
  // tags further down match them. The defaults sit inside the pose, ahead of the outfit, so each
  // combination gets them.
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\">";
  // Each default is a group with a single choice, so it adds a layer to the pictures but neither a
  // combination nor a piece of the output name.
  for (const TestLayer& d : set.defaults)
    xml += "<meta default=\"" + d.name + "\"><meta id=\"" + d.name + "\" src=\"" + d.name +
           ".png\"/></meta>";
  xml += "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
  for (int i = 0; i < parts; ++i)
    xml += "<meta id=\"" + set.part_ids[i] + "\" src=\"" + set.parts[i].name + ".png\"/>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></meta></meta></root>");
  std::string layers = "<root><layerset>";
  // Parts get a random z here as well, but the expected stacks put the part lowest whatever its z
  // is.
  for (const std::vector<TestLayer>* list : {&set.parts, &set.defaults}) {
    for (const TestLayer& layer : *list)
      layers += "<layer src=\"" + layer.name + ".png\" z=\"" + std::to_string(layer.z) + "\"/>";
  }
  write_file("layers.xml", layers + "</layerset></root>");
  return set;
}

// The definition and the layer set go last, after the options. Both are relative names, as is the
// merged folder that the tests read afterwards.
ProcessResult run(std::vector<std::string> options, const std::string& definition = "define.xml") {
  options.push_back(definition);
  options.push_back("layers.xml");
  return run_process(LAMINOR_PATH, options);
}

// ASSERT_TRUE would need a function returning void, so a parse failure is only recorded here and
// the caller goes on with whatever value was filled in.
JsonValue read_json(const std::string& path) {
  JsonValue value;
  std::string problem;
  EXPECT_TRUE(parse_json(file_text(path), &value, &problem)) << path << ": " << problem;
  return value;
}

// The result refers into the manifest passed in. A caller handing over a temporary, as in
// entries(read_json(...)), must copy the list or finish with it within the same expression.
const std::vector<JsonValue>& entries(const JsonValue& manifest) {
  // Static, so that the reference returned for a manifest without entries stays valid after the
  // call.
  static const std::vector<JsonValue> none;
  const JsonValue* list = manifest.find("entries");
  return list != nullptr ? list->items : none;
}

// A missing member fails the test at once. One that is no integer becomes INT64_MIN, which then
// fails the caller's comparison with a real size or coordinate.
int64_t number(const JsonValue& value, const char* key) {
  const JsonValue* member = value.find(key);
  EXPECT_NE(member, nullptr) << key;
  return member != nullptr && member->as_integer() ? *member->as_integer() : INT64_MIN;
}

// The manifest's text without the file stamps, which differ from one writing to the next.
std::string without_stamps(JsonValue manifest) {
  // Works on its own copy, as the manifest is passed by value. Only members directly inside the
  // items of a top-level list are dropped; a stamp nested deeper would stay.
  for (auto& [key, value] : manifest.members) {
    for (JsonValue& entry : value.items) {
      std::erase_if(entry.members, [](const auto& member) { return member.key == "stamp"; });
    }
  }
  return json_text(manifest);
}

// The origin and layer placements, worked out from the description files as the hot-spots
// place the layers: each layer's top-left at minus its hot-spot, the canvas the union of them
// all.
TEST(RunManifestTest, OriginsAndLayersFollowTheHotSpots) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // A new folder for each seed, made ahead of any writing, so no pictures of an earlier and
    // perhaps larger set are lying about.
    ScratchFolder folder;
    const RandomSet set = write_random_set(seed);
    const ProcessResult result = run({"--manifest"});
    ASSERT_EQ(result.status, 0) << result.err;
    const JsonValue manifest = read_json("merged/manifest.json");
    const std::vector<JsonValue>& list = entries(manifest);
    const size_t parts = set.parts.size();
    ASSERT_EQ(list.size(), parts - 1) << seed;  // The last two parts share one name.
    // The defaults in the order they are drawn: by z, equal z in the definition's order.
    std::vector<TestLayer> stack = set.defaults;
    // The sort has to be stable: defaults d0, d1, d2 with z 2, 0, 2 must come out as d1, d0, d2,
    // keeping d0 ahead of d2.
    std::stable_sort(stack.begin(), stack.end(),
                     [](const TestLayer& a, const TestLayer& b) { return a.z < b.z; });
    for (size_t e = 0; e < list.size(); ++e) {
      const JsonValue& entry = list[e];
      // Of the two combinations sharing a name the later one has the entry. With four parts the
      // three entries belong to parts 0, 1 and 3, and the last has position 3, not 2, since
      // positions count combinations and not entries.
      const size_t part = e + 1 == list.size() ? parts - 1 : e;  // The last: the last part.
      SCOPED_TRACE("seed " + std::to_string(seed) + " part " + std::to_string(part));
      EXPECT_EQ(number(entry, "position"), static_cast<int64_t>(part));
      const std::string file = "A+L+1+u+h+g+" + set.part_ids[part] + ".bmp";
      EXPECT_EQ(entry.find("file")->text, file);
      // An indent of -1 puts the value on one line, so ids are compared as text, including the
      // order of the members.
      EXPECT_EQ(json_text(*entry.find("ids"), -1),
                "{\"character\": \"A\", \"size\": \"L\", \"pose\": \"1\", \"outfit\": \"u\", "
                "\"hairstyle\": \"h\", \"parts\": [{\"group\": \"g\", \"part\": \"" +
                    set.part_ids[part] + "\"}]}\n");
      // Drawing order from the bottom up: the part is the canvas and the sorted defaults lie over
      // it. The manifest is expected to list its layers in this same order.
      std::vector<TestLayer> layers = {set.parts[part]};
      layers.insert(layers.end(), stack.begin(), stack.end());
      // The right and bottom edges are exclusive. A 4x3 part with hot-spot (2, 1) spans x -2 to 2
      // and y -1 to 2; a 2x2 default with hot-spot (5, 0) spans x -5 to -3 and y 0 to 2. Together
      // they make a 7x3 canvas with origin (5, 1), the part at (3, 0) and the default at (0, 1).
      int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
      for (const TestLayer& layer : layers) {
        left = std::min(left, -layer.hot_x);
        top = std::min(top, -layer.hot_y);
        right = std::max(right, -layer.hot_x + layer.w);
        bottom = std::max(bottom, -layer.hot_y + layer.h);
      }
      EXPECT_EQ(number(entry, "width"), right - left);
      EXPECT_EQ(number(entry, "height"), bottom - top);
      // The part alone decides the format: a 3-byte part gives a 3-byte picture even with 4-byte
      // defaults drawn over it.
      EXPECT_EQ(number(entry, "bytes_per_pixel"), set.parts[part].bytes_per_pixel);
      const WrittenBmp written = read_written_bmp("merged/" + file);
      EXPECT_EQ(written.width, right - left);
      EXPECT_EQ(written.height, bottom - top);
      // The origin is the common hot-spot point as seen from the canvas's top-left. It can be
      // negative: when each layer's hot_x is -2, left is 2 and the origin's x is -2.
      EXPECT_EQ(number(*entry.find("origin"), "x"), -left);
      EXPECT_EQ(number(*entry.find("origin"), "y"), -top);
      EXPECT_EQ(entry.find("trim"), nullptr);
      const std::vector<JsonValue>& placed = entry.find("layers")->items;
      // The sizes must agree before the loop indexes both lists side by side, hence an assertion
      // that ends the test.
      ASSERT_EQ(placed.size(), layers.size());
      for (size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(placed[i].find("source")->text, layers[i].name + ".png");
        // Only the ending is compared, which leaves room for a folder in front of the name.
        EXPECT_TRUE(placed[i].find("picture")->text.ends_with(layers[i].name + ".bmp"));
        if (i == 0)
          EXPECT_EQ(placed[i].find("z")->kind, JsonValue::Kind::null);  // The part itself.
        else
          EXPECT_EQ(number(placed[i], "z"), layers[i].z);
        // Layer positions are relative to the canvas, not to the hot-spot, so the smallest x and
        // the smallest y among the layers are both 0.
        EXPECT_EQ(number(placed[i], "x"), -layers[i].hot_x - left);
        EXPECT_EQ(number(placed[i], "y"), -layers[i].hot_y - top);
      }
    }
  }
}

// The smallest rectangle holding every pixel with alpha above 0, found in the full picture.
struct Bounds {
  // In pixels of the full picture, with w and h at least 1.
  int x, y, w, h;
};
// An independent reckoning of the trim, made from the pixels of the untrimmed output rather than
// from anything the manifest says.
Bounds visible_part(const WrittenBmp& full) {
  // The box starts out inside out, so the first visible pixel sets all four edges. As right begins
  // at -1 and only grows from visible pixels, it is still negative exactly when there were none.
  int left = full.width, top = full.height, right = -1, bottom = -1;
  for (int y = 0; y < full.height; ++y) {
    for (int x = 0; x < full.width; ++x) {
      if (full.at(x, y)[3] == 0)
        continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  if (right < 0)
    return {0, 0, 1, 1};
  // Here the right and bottom edges are inclusive, hence the + 1: visible pixels at (1, 0) and (3,
  // 2) give x 1, y 0, w 3, h 3.
  return {left, top, right - left + 1, bottom - top + 1};
}

// Renders the same set twice, without and with --trim, and derives each expected trimmed picture
// and its coordinates from the full one.
TEST(RunManifestTest, TrimmedPicturesAreTheFullOnesCutDown) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    ScratchFolder folder;
    write_random_set(seed);
    ASSERT_EQ(run({"--manifest"}).status, 0);
    // Moving the folder away keeps the full pictures for comparison and makes the second run start
    // with no earlier output.
    fs::rename("merged", "full");
    const ProcessResult trimmed = run({"--manifest", "--trim"});
    ASSERT_EQ(trimmed.status, 0) << trimmed.err;
    // Copied, not bound to a reference, because the manifest read here is gone at the end of the
    // statement.
    const std::vector<JsonValue> full_entries = entries(read_json("full/manifest.json"));
    const std::vector<JsonValue> cut_entries = entries(read_json("merged/manifest.json"));
    ASSERT_EQ(full_entries.size(), cut_entries.size());
    for (size_t e = 0; e < cut_entries.size(); ++e) {
      const JsonValue& cut = cut_entries[e];
      const JsonValue& whole = full_entries[e];
      const std::string file = cut.find("file")->text;
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + file);
      const WrittenBmp full = read_written_bmp("full/" + file);
      const WrittenBmp picture = read_written_bmp("merged/" + file);
      // A 3-byte picture has no alpha byte to trim by, so its file has to be the same in both
      // runs, byte for byte. It must be skipped before visible_part, which reads a fourth byte
      // from each pixel.
      if (full.bytes_per_pixel == 3) {
        EXPECT_EQ(cut.find("trim"), nullptr);  // Never trimmed.
        EXPECT_EQ(picture.bytes, full.bytes);
        continue;
      }
      const Bounds kept = visible_part(full);
      const JsonValue* trim = cut.find("trim");
      ASSERT_NE(trim, nullptr);
      EXPECT_EQ(json_text(*trim, -1), "{\"x\": " + std::to_string(kept.x) +
                                          ", \"y\": " + std::to_string(kept.y) +
                                          ", \"w\": " + std::to_string(kept.w) +
                                          ", \"h\": " + std::to_string(kept.h) + "}\n");
      // Checked before the pixel loop, which reads the trimmed picture over the whole of kept's
      // width and height.
      ASSERT_EQ(picture.width, kept.w);
      ASSERT_EQ(picture.height, kept.h);
      EXPECT_EQ(number(cut, "width"), kept.w);
      for (int y = 0; y < kept.h; ++y) {
        for (int x = 0; x < kept.w; ++x)
          ASSERT_EQ(picture.at(x, y), full.at(kept.x + x, kept.y + y)) << x << "," << y;
      }
      // Cutting columns off the left moves the hot-spot point by as many: an origin x of 5 in the
      // full picture with kept.x 2 becomes 3.
      EXPECT_EQ(number(*cut.find("origin"), "x"), number(*whole.find("origin"), "x") - kept.x);
      EXPECT_EQ(number(*cut.find("origin"), "y"), number(*whole.find("origin"), "y") - kept.y);
      const std::vector<JsonValue>& layers = cut.find("layers")->items;
      // Layers keep their full placement and only shift, so they may now start outside the
      // picture: a layer at x 0 with kept.x 2 is given as -2.
      for (size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(number(layers[i], "x"), number(whole.find("layers")->items[i], "x") - kept.x);
        EXPECT_EQ(number(layers[i], "y"), number(whole.find("layers")->items[i], "y") - kept.y);
      }
    }
  }
}

// A composite with no pixel of alpha above 0 keeps its top-left pixel, transparent.
TEST(RunManifestTest, AnEmptyCompositeKeepsOneTransparentPixel) {
  ScratchFolder folder;
  // The colours differ from 0 while every alpha is 0, which shows that alpha alone decides what is
  // visible.
  write_file("p.bmp", bmp_file({{{1, 2, 3, 0}, {4, 5, 6, 0}}, {{7, 8, 9, 0}, {1, 1, 1, 0}}}, 4));
  write_file("p+description.txt", hot_spot(1, 2));
  write_file("define.xml",
             "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
             "class=\"ポーズ\" id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" "
             "id=\"h\"><meta class=\"g\"><meta id=\"0\" src=\"p.png\"/></meta></meta></meta>"
             "</meta></meta></meta></root>");
  write_file("layers.xml", "<root><layerset><layer src=\"p.png\" z=\"0\"/></layerset></root>");
  ASSERT_EQ(run({"--trim", "--manifest"}).status, 0);
  const WrittenBmp picture = read_written_bmp("merged/A+L+1+u+h+g+0.bmp");
  EXPECT_EQ(picture.width, 1);
  EXPECT_EQ(picture.height, 1);
  EXPECT_EQ(picture.at(0, 0)[3], 0);
  // Held in a variable because the entry below is a reference into it.
  const JsonValue manifest = read_json("merged/manifest.json");
  const JsonValue& entry = entries(manifest).at(0);
  EXPECT_EQ(json_text(*entry.find("trim"), -1), "{\"x\": 0, \"y\": 0, \"w\": 1, \"h\": 1}\n");
  // The cut starts at (0, 0), so the origin is still the hot-spot itself.
  EXPECT_EQ(json_text(*entry.find("origin"), -1), "{\"x\": 1, \"y\": 2}\n");
}

// Four one-pixel parts p0 to p3 (3 bytes) with no defaults.
void write_four_parts() {
  // Part i has id i and stands at position i, and its first colour byte is 10 * i, so each of the
  // four pictures is different and has a name of its own.
  for (int i = 0; i < 4; ++i) {
    write_file("p" + std::to_string(i) + ".bmp",
               bmp_file({{{static_cast<uint8_t>(10 * i), 0, 0, 255}}}, 3));
    write_file("p" + std::to_string(i) + "+description.txt", hot_spot(0, 0));
  }
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
  for (int i = 0; i < 4; ++i)
    xml += "<meta id=\"" + std::to_string(i) + "\" src=\"p" + std::to_string(i) + ".png\"/>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></meta></meta></root>");
  std::string layers = "<root><layerset>";
  for (int i = 0; i < 4; ++i)
    layers += "<layer src=\"p" + std::to_string(i) + ".png\" z=\"0\"/>";
  write_file("layers.xml", layers + "</layerset></root>");
}

// Takes one combination's hot-spot file away and compares a run that stops at the failure with one
// that carries on under -k.
TEST(RunManifestTest, FailedCombinationsHaveTheirErrorAndNoFile) {
  ScratchFolder folder;
  write_four_parts();
  ASSERT_EQ(run({}).status, 0);
  EXPECT_FALSE(fs::exists("merged/manifest.json"));  // Only with the option.
  ASSERT_EQ(run({"--manifest"}).status, 0);
  const std::string before = file_text("merged/manifest.json");
  // Removed only after a good run, so there is a complete earlier manifest to compare with.
  fs::remove("p1+description.txt");
  // A run that stops at the failure leaves the manifest as it was.
  EXPECT_EQ(run({"--manifest"}).status, 255);
  EXPECT_EQ(file_text("merged/manifest.json"), before);

  // With three jobs the pictures may finish in another order, yet the entries are expected by
  // position. The status is still 255, although three of the four succeed.
  const ProcessResult kept = run({"--manifest", "-k", "-j", "3"});
  EXPECT_EQ(kept.status, 255);
  const std::vector<JsonValue> list = entries(read_json("merged/manifest.json"));
  ASSERT_EQ(list.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(number(list[i], "position"), i);
    // Each entry has either a file or an error, never both; only the one at index 1 has the error.
    EXPECT_EQ(list[i].find("file") == nullptr, i == 1) << i;
    EXPECT_EQ(list[i].find("error") != nullptr, i == 1) << i;
  }
  EXPECT_EQ(list[1].find("error")->text,
            "Could not open p1+description.txt (No such file or directory)");
  EXPECT_EQ(list[1].find("layers"), nullptr);
  // The ids are still given, so a reader can tell which combination failed without having a file
  // name.
  EXPECT_EQ(list[1].find("ids")->find("parts")->items.at(0).find("part")->text, "1");
}

TEST(RunManifestTest, ShardsJoinedAreTheWholeRunsManifest) {
  ScratchFolder folder;
  write_random_set(7);
  ASSERT_EQ(run({"--manifest", "--trim"}).status, 0);
  const std::string whole = without_stamps(read_json("merged/manifest.json"));
  // Clears away the whole run's output, so the manifest compared at the end can only come from
  // joining the shards.
  fs::remove_all("merged");
  for (const char* shard : {"--shard=1/3", "--shard=2/3", "--shard=3/3"}) {
    const ProcessResult part = run({"--manifest", "--trim", shard});
    ASSERT_EQ(part.status, 0) << shard << "\n" << part.err;
  }
  // A shard writes its manifest under its own number, as manifest.2-of-3.json, and leaves the
  // common name to the merge.
  EXPECT_FALSE(fs::exists("merged/manifest.json"));
  EXPECT_EQ(read_json("merged/manifest.2-of-3.json").find("shard")->find("k")->text, "2");
  const ProcessResult merged = run({"--merge-manifests=3"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, "");
  EXPECT_EQ(without_stamps(read_json("merged/manifest.json")), whole);
}

TEST(RunManifestTest, MergingRefusesMissingOrMismatchedShards) {
  ScratchFolder folder;
  write_four_parts();
  // Shard 3/3 is left out here, which makes the first case below a merge with one manifest
  // missing.
  for (const char* shard : {"--shard=1/2", "--shard=2/2", "--shard=1/3", "--shard=2/3"})
    ASSERT_EQ(run({"--manifest", shard}).status, 0);
  // Set aside to stand in later for shard 1/3: a readable manifest that belongs to another
  // division of the work.
  fs::copy_file("merged/manifest.1-of-2.json", "one-of-two.json");
  // Only the character's id changes, from "A" to "B", both three characters with their quotes. The
  // number of combinations stays the same, so the mismatch has to be found by comparing the
  // combinations themselves.
  write_file("other.xml",
             file_text("define.xml").replace(file_text("define.xml").find("\"A\""), 3, "\"B\""));
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string definition;
    std::string err;
  };
  const Case kCases[] = {
      {"shard 3 of 3 was never run",
       {"--merge-manifests=3"},
       "define.xml",
       "laminor: merged/manifest.3-of-3.json: missing (No such file or directory): run shard 3/3 "
       "with --manifest first\n"},
      {"the shards came from another definition",
       {"--merge-manifests=2"},
       "other.xml",
       "laminor: merged/manifest.1-of-2.json: the combination at position 0 is not the one the "
       "definition has there: made from another definition?\n"},
      {"the number of shards is no number", {"--merge-manifests=1"}, "define.xml", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ProcessResult result = run(c.arguments, c.definition);
    EXPECT_EQ(result.status, 255);
    // A case with an empty err has its message checked only for a fragment.
    if (!c.err.empty())
      EXPECT_EQ(result.err, c.err);
    else
      EXPECT_NE(result.err.find("the number of shards must be from 2"), std::string::npos);
    EXPECT_FALSE(fs::exists("merged/manifest.json"));
  }
  // A shard that stopped (or was killed) before its last picture: its manifest lacks the entry.
  const std::string second = file_text("merged/manifest.2-of-2.json");
  // The cut begins at the comma before the entry, so that closing the list and the object again
  // gives valid JSON. The refusal is then about the absent entry and not about unreadable text.
  // This relies on the entries being the last member and on the indent of four.
  const size_t last = second.rfind(",\n    {\"position\": 3");
  ASSERT_NE(last, std::string::npos);
  write_file("merged/manifest.2-of-2.json", second.substr(0, last) + "\n  ]\n}\n");
  const ProcessResult stopped = run({"--merge-manifests=2"});
  EXPECT_EQ(stopped.status, 255);
  EXPECT_EQ(stopped.err,
            "laminor: merged/manifest.2-of-2.json: no entry for position 3 "
            "(merged/A+L+1+u+h+g+3.bmp): run shard 2/2 with --manifest again\n");
  EXPECT_FALSE(fs::exists("merged/manifest.json"));
  // Shard 1 of 2's manifest standing where shard 1 of 3's belongs, then a broken one.
  write_file("merged/manifest.3-of-3.json", file_text("merged/manifest.1-of-3.json"));
  // Now shards 1/3 and 3/3 both have the wrong manifest in place; the message expected below names
  // the first alone.
  fs::copy_file("one-of-two.json", "merged/manifest.1-of-3.json",
                fs::copy_options::overwrite_existing);
  ProcessResult result = run({"--merge-manifests=3"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "laminor: merged/manifest.1-of-3.json: not the manifest of shard 1/3 (it names shard "
            "1/2)\n");
  // The text is 13 bytes long, so the place where a value is missing is byte 13, the very end.
  write_file("merged/manifest.1-of-3.json", std::string("{\"manifest\": "));
  result = run({"--merge-manifests=3"});
  EXPECT_EQ(result.err,
            "laminor: merged/manifest.1-of-3.json: not a manifest laminor can read (at byte 13: "
            "the text ends where a value should be)\n");
  EXPECT_FALSE(fs::exists("merged/manifest.json"));
}

// Text replaced once in the file at `path`; the test fails when it is not there.
void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
  // Only the first occurrence changes, which in a manifest is the one in the earliest entry. A
  // failed assertion leaves this function alone, not the calling test, and the file then stays as
  // it was.
  std::string text = file_text(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  write_file(path, text.replace(at, from.size(), to));
}

// A shard's manifest is taken as a picture of the walk, never as it is written: its members
// that no manifest has are dropped, and a file the walk does not name there, an origin that
// does not fit its picture or a shard with no entries at all is refused.
TEST(RunManifestTest, MergingTakesOnlyWhatTheWalkAndTheShapeOfAnEntryAllow) {
  ScratchFolder folder;
  write_four_parts();
  ASSERT_EQ(run({"--manifest"}).status, 0);
  const std::string whole = without_stamps(read_json("merged/manifest.json"));
  for (const char* shard : {"--shard=1/2", "--shard=2/2"})
    ASSERT_EQ(run({"--manifest", shard}).status, 0);
  // Both texts are kept as written, the first to start each case from, the second to show at the
  // end that merging left that file alone.
  const std::string first = file_text("merged/manifest.1-of-2.json");
  const std::string second = file_text("merged/manifest.2-of-2.json");
  // Unknown members, at the top of an entry and deep in it, and a repeated known one.
  replace_in_file("merged/manifest.1-of-2.json", "{\"position\": 0,",
                  "{\"position\": 0, \"</script><script>alert(1)</script>\": 1, \"position\": 7,");
  replace_in_file("merged/manifest.1-of-2.json", "\"picture\": ", "\"<img>\": [], \"picture\": ");
  const ProcessResult merged = run({"--merge-manifests=2"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  // Being equal to the whole run's manifest also shows that the first position, 0, counted and the
  // repeated 7 was ignored.
  EXPECT_EQ(without_stamps(read_json("merged/manifest.json")), whole);
  EXPECT_EQ(file_text("merged/manifest.json").find("script"), std::string::npos);

  struct Case {
    const char* what;
    std::string from, to;
    std::string err;
  };
  // Each case makes one change to the first shard's intact manifest. The last replaces everything
  // from "entries" to the end of the text with an empty list.
  const Case kCases[] = {
      {"a file outside the output folder", "\"file\": \"A+L+1+u+h+g+0.bmp\"",
       "\"file\": \"../../../etc/passwd\"",
       "entry 0 names another file than the one the definition has at position 0"},
      {"an origin past 32 bits", "\"origin\": {\"x\": 0,",
       "\"origin\": {\"x\": -9223372036854775808,",
       "entry 0 has an origin or size that does not fit its picture"},
      {"a size that is no number", "\"width\": 1,", "\"width\": \"1\",", "entry 0 is damaged"},
      {"no entries at all", first.substr(first.find("\"entries\"")), "\"entries\": []\n}\n",
       "no entry for position 0 (merged/A+L+1+u+h+g+0.bmp): run shard 1/2 with --manifest "
       "again"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The successful merge above left a manifest here; without removing it the check that a
    // refused merge writes none could not hold.
    fs::remove("merged/manifest.json");
    // Restores the intact text first, so that changes from one case don't carry over into the
    // next.
    write_file("merged/manifest.1-of-2.json", first);
    replace_in_file("merged/manifest.1-of-2.json", c.from, c.to);
    const ProcessResult refused = run({"--merge-manifests=2"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "laminor: merged/manifest.1-of-2.json: " + c.err + "\n");
    EXPECT_FALSE(fs::exists("merged/manifest.json"));
  }
  EXPECT_EQ(file_text("merged/manifest.2-of-2.json"), second);
}

// A previous manifest whose origin does not fit its picture is not read (no arithmetic
// overflows on it): an update renders what it would have carried over, and trimmed sheets are
// never placed by it.
TEST(RunManifestTest, APreviousOriginThatDoesNotFitIsNeverCarried) {
  ScratchFolder folder;
  write_four_parts();
  ASSERT_EQ(run({"--manifest", "--trim", "--atlas=64"}).status, 0);
  const std::string sheet = file_text("merged/atlas/A+L+1-1.json");
  const std::string whole = without_stamps(read_json("merged/manifest.json"));
  // The number is the smallest 64-bit integer, so negating it or subtracting from it would
  // overflow. It goes into the first entry only, yet the whole previous manifest is then set
  // aside.
  replace_in_file("merged/manifest.json", "\"origin\": {\"x\": 0,",
                  "\"origin\": {\"x\": -9223372036854775808,");
  // The pictures and their sources are unchanged, so with a readable manifest this update would
  // have had entries to keep. It ends with status 0, the unreadable manifest being worth a warning
  // only.
  const ProcessResult update = run({"-u", "--manifest", "--trim", "--atlas=64"});
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.err,
            "merged/manifest.json: warning: cannot read the previous manifest (entry 0 has an "
            "origin or size that does not fit its picture); the pictures not rendered now are "
            "left out of the new one\n");
  // All four entries are back with their right origins, so nothing was in fact left out despite
  // the warning's wording.
  EXPECT_EQ(without_stamps(read_json("merged/manifest.json")), whole);
  EXPECT_EQ(file_text("merged/atlas/A+L+1-1.json"), sheet);
}

// In the layered model every layer, the lowest (the canvas) included, is stacked by its z: the
// manifest gives each one's.
TEST(RunManifestTest, LayeredPicturesGiveEveryLayersZ) {
  ScratchFolder folder;
  // The pictures are the same size with the same hot-spot, so the layers differ only in source and
  // z.
  for (const char* name : {"bg", "body", "eo", "ec"}) {
    write_file(std::string(name) + ".bmp", bmp_file({{{1, 2, 3, 255}, {4, 5, 6, 128}}}, 4));
    write_file(std::string(name) + "+description.txt", hot_spot(0, 0));
  }
  write_file("define.xml",
             "<bs_define model=\"layered\"><meta class=\"人物\" id=\"A\"><meta class=\"bg\" "
             "default=\"x\"><meta id=\"x\" src=\"bg.png\"/></meta><meta class=\"サイズ\" "
             "id=\"L\"><meta class=\"ポーズ\" id=\"s\"><meta class=\"body\" default=\"b\"><meta "
             "id=\"b\" src=\"body.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
             "class=\"髪型\" id=\"h\"><meta class=\"eyes\"><meta id=\"o\" src=\"eo.png\"/><meta "
             "id=\"c\" src=\"ec.png\"/></meta></meta></meta></meta></meta></meta></bs_define>");
  // The layer set lists them in another order than their z, so the stack expected below can't come
  // from the order of this file.
  write_file("layers.xml",
             "<root><layerset><layer src=\"eo.png\" z=\"40\"/><layer src=\"ec.png\" z=\"40\"/>"
             "<layer src=\"bg.png\" z=\"3\"/><layer src=\"body.png\" z=\"35\"/></layerset></root>");
  ASSERT_EQ(run({"--manifest"}).status, 0);
  const std::vector<JsonValue> list = entries(read_json("merged/manifest.json"));
  // The eyes have two choices and no default, giving two pictures; the background and the body
  // each add one fixed layer to both.
  ASSERT_EQ(list.size(), 2u);
  for (const JsonValue& entry : list) {
    std::vector<std::string> stack;
    for (const JsonValue& layer : entry.find("layers")->items)
      stack.push_back(layer.find("source")->text + " " + layer.find("z")->text);
    EXPECT_EQ(stack[0], "bg.png 3");
    EXPECT_EQ(stack[1], "body.png 35");
    // Which of the two entries has which eyes is left open; either way a single eyes layer with z
    // 40 lies on top.
    EXPECT_TRUE(stack[2] == "eo.png 40" || stack[2] == "ec.png 40") << stack[2];
  }
}

// Under --only and --update the pictures not rendered keep their entries while their files
// are the ones the entries describe.
TEST(RunManifestTest, EntriesOfPicturesNotRenderedAreKeptWhileTheFileIsTheSame) {
  ScratchFolder folder;
  write_four_parts();
  ASSERT_EQ(run({"--manifest", "-u"}).status, 0);
  // A copy of the entries with their stamps, against which the later runs are compared.
  const std::vector<JsonValue> first = entries(read_json("merged/manifest.json"));
  ASSERT_EQ(run({"--manifest", "-u"}).status, 0);  // Nothing rendered: everything kept.
  // Reading the file and writing it out again gives the same text, so entries carried over come
  // out in the same form as new ones.
  EXPECT_EQ(file_text("merged/manifest.json"), json_text(read_json("merged/manifest.json")));
  std::vector<JsonValue> now = entries(read_json("merged/manifest.json"));
  ASSERT_EQ(now.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(json_text(now[i]), json_text(first[i])) << i;

  // The pattern matches names ending in +2, so part 2 alone is rendered and the other three
  // entries must be carried over.
  ASSERT_EQ(run({"--manifest", "--only=*+2"}).status, 0);
  now = entries(read_json("merged/manifest.json"));
  ASSERT_EQ(now.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(json_text(now[i]) == json_text(first[i]), i != 2) << i;  // 2 has a new stamp.

  // Another picture now stands under part 1's name: its entry no longer describes it.
  fs::remove("merged/A+L+1+u+h+g+1.bmp");
  // Two pixels wide where part 1's picture has one, so the file differs from what the entry
  // describes in size as well as in content.
  write_file("merged/A+L+1+u+h+g+1.bmp", bmp_file({{{1, 2, 3, 255}, {1, 2, 3, 255}}}, 3));
  const ProcessResult result = run({"--manifest", "--only=*+3"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  now = entries(read_json("merged/manifest.json"));
  // Part 3 is rendered now, 0 and 2 are carried over and 1 is dropped without a warning. The
  // entries left keep their own positions, leaving a gap at 1.
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(number(now[0], "position"), 0);
  EXPECT_EQ(number(now[1], "position"), 2);
  EXPECT_EQ(number(now[2], "position"), 3);

  // A previous manifest that cannot be read keeps nothing, and says so.
  write_file("merged/manifest.json", std::string("[1, 2"));
  const ProcessResult broken = run({"--manifest", "--only=*+3"});
  ASSERT_EQ(broken.status, 0);
  // The text "[1, 2" is five bytes long, so the missing bracket is noticed at byte 5, its end.
  EXPECT_EQ(broken.err,
            "merged/manifest.json: warning: cannot read the previous manifest (at byte 5: an "
            "array lacks a comma or its closing bracket); the pictures not rendered now are "
            "left out of the new one\n");
  // Only the picture rendered in this run has an entry; the other files are still in the folder
  // but nothing describes them any more.
  EXPECT_EQ(entries(read_json("merged/manifest.json")).size(), 1u);
}

}  // namespace
