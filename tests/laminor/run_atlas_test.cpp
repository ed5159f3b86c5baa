// laminor run with --atlas and --canvas=pose: every frame cut out of its sheet is its trimmed
// composite, identical composites share one rectangle, a picture larger than the sheets gets a
// sheet of its own, bad sizes are refused, and a pose's composites share one canvas.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "general/json.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

// One layer picture as the test wrote it.
struct TestLayer {
  std::string name;  // the source is name + ".png", the file name + ".bmp"
  std::vector<std::vector<Pixel>> rows;
  int hot_x, hot_y;
  uint32_t bytes_per_pixel;
};

// A pose's set: parts under one group and defaults over them; the composite of part i holds
// the part and every default.
struct PoseSet {
  std::string pose;
  std::vector<TestLayer> parts, defaults;
  std::string outfit = "u";
};

std::vector<std::vector<Pixel>> random_rows(std::mt19937& random, int w, int h, bool border) {
  std::vector<std::vector<Pixel>> rows(h, std::vector<Pixel>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // With `border`, a transparent frame of one pixel that trimming cuts away.
      const bool clear = border && (x == 0 || y == 0 || x == w - 1 || y == h - 1);
      rows[y][x] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                    static_cast<uint8_t>(random()),
                    static_cast<uint8_t>(clear ? 0 : 1 + random() % 255)};
    }
  }
  return rows;
}

void write_layer(const TestLayer& layer) {
  write_file(layer.name + ".bmp", bmp_file(layer.rows, layer.bytes_per_pixel));
  write_file(layer.name + "+description.txt", hot_spot(layer.hot_x, layer.hot_y));
}

// Parts p<pose>0.. of random sizes and hot-spots (one 3-byte, one a copy of another so that two
// composites are identical, one wider than `wide` when it is above 0) and one or two defaults.
PoseSet make_pose(const std::string& pose, unsigned seed, int wide) {
  std::mt19937 random(seed);
  auto between = [&random](int least, int most) {
    return least + static_cast<int>(random() % static_cast<unsigned>(most - least + 1));
  };
  PoseSet set{pose, {}, {}};
  const int parts = between(5, 8);
  for (int i = 0; i < parts; ++i) {
    TestLayer layer{"p" + pose + std::to_string(i), {}, between(-3, 12), between(-3, 12), 4};
    layer.rows = random_rows(random, between(3, 20), between(3, 20), i % 2 == 0);
    if (i == 1)
      layer.bytes_per_pixel = 3;
    if (i == 3)  // The same picture and hot-spot as part 2: the same composite.
      layer.rows = set.parts[2].rows, layer.hot_x = set.parts[2].hot_x,
      layer.hot_y = set.parts[2].hot_y;
    if (i == 4 && wide > 0)
      layer.rows = random_rows(random, wide + 6, 4, false);
    set.parts.push_back(layer);
  }
  const int defaults = between(1, 2);
  for (int i = 0; i < defaults; ++i) {
    TestLayer layer{"d" + pose + std::to_string(i), {}, between(-3, 12), between(-3, 12), 4};
    layer.rows = random_rows(random, between(2, 10), between(2, 10), false);
    if (i == 0)  // Right of every part: the canvas reaches past the parts' union.
      layer.hot_x = -between(24, 30);
    set.defaults.push_back(layer);
  }
  return set;
}

void write_sets(const std::vector<PoseSet>& sets) {
  std::string xml = "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">";
  std::string layers = "<root><layerset>";
  for (const PoseSet& set : sets) {
    xml += "<meta class=\"ポーズ\" id=\"" + set.pose + "\">";
    for (const TestLayer& d : set.defaults)
      xml += "<meta default=\"" + d.name + "\"><meta id=\"" + d.name + "\" src=\"" + d.name +
             ".png\"/></meta>";
    xml += "<meta class=\"服装\" id=\"" + set.outfit +
           "\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
    for (size_t i = 0; i < set.parts.size(); ++i)
      xml += "<meta id=\"" + std::to_string(i) + "\" src=\"" + set.parts[i].name + ".png\"/>";
    xml += "</meta></meta></meta></meta>";
    int z = 0;
    for (const std::vector<TestLayer>* list : {&set.parts, &set.defaults}) {
      for (const TestLayer& layer : *list) {
        write_layer(layer);
        layers += "<layer src=\"" + layer.name + ".png\" z=\"" + std::to_string(z++) + "\"/>";
      }
    }
  }
  write_file("define.xml", xml + "</meta></meta></root>");
  write_file("layers.xml", layers + "</layerset></root>");
}

std::string composite_name(const PoseSet& set, size_t part) {
  return "A+L+" + set.pose + "+" + set.outfit + "+h+g+" + std::to_string(part);
}

// The layer-space rectangle of part `part`'s composite, from the hot-spots: left, top, right,
// bottom (exclusive).
std::array<int, 4> composite_box(const PoseSet& set, size_t part) {
  std::array<int, 4> box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  std::vector<const TestLayer*> layers{&set.parts[part]};
  for (const TestLayer& d : set.defaults)
    layers.push_back(&d);
  for (const TestLayer* layer : layers) {
    const int w = static_cast<int>(layer->rows[0].size()), h = static_cast<int>(layer->rows.size());
    box = {std::min(box[0], -layer->hot_x), std::min(box[1], -layer->hot_y),
           std::max(box[2], -layer->hot_x + w), std::max(box[3], -layer->hot_y + h)};
  }
  return box;
}

ProcessResult run(std::vector<std::string> options) {
  options.push_back("define.xml");
  options.push_back("layers.xml");
  return run_process(LAMINOR_PATH, options);
}

// A PNG file read by libpng's own simplified reader as blue-green-red-alpha rows, top first.
struct RgbaPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  Pixel at(uint32_t x, uint32_t y) const {
    const size_t i = (size_t{y} * width + x) * 4;
    return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
  }
};

RgbaPicture read_png_rgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  RgbaPicture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return picture;
  }
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA) << path << " has alpha";
  image.format = PNG_FORMAT_BGRA;
  picture.width = image.width;
  picture.height = image.height;
  picture.bytes.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, picture.bytes.data(), 0, nullptr)) << path;
  return picture;
}

// The composite's pixel as a sheet holds it: a 3-byte composite opaque.
Pixel sheet_pixel(const WrittenBmp& bmp, int x, int y) {
  Pixel p = bmp.at(x, y);
  if (bmp.bytes_per_pixel == 3)
    p[3] = 255;
  return p;
}

JsonValue read_json(const std::string& path) {
  JsonValue value;
  std::string problem;
  EXPECT_TRUE(parse_json(file_text(path), &value, &problem)) << path << ": " << problem;
  return value;
}

int64_t field(const JsonValue& value, const char* object, const char* key) {
  const JsonValue* member = value.find(object);
  const JsonValue* inner = member != nullptr ? member->find(key) : nullptr;
  EXPECT_NE(inner, nullptr) << object << "." << key;
  return inner != nullptr && inner->as_integer() ? *inner->as_integer() : INT64_MIN;
}

double fraction(const JsonValue& value, const char* object, const char* key) {
  const JsonValue* member = value.find(object);
  const JsonValue* inner = member != nullptr ? member->find(key) : nullptr;
  EXPECT_NE(inner, nullptr) << object << "." << key;
  return inner != nullptr ? std::stod(inner->text) : -1e9;
}

// Where one frame was found: its sheet file and rectangle.
struct FoundFrame {
  std::string sheet;
  int64_t x, y, w, h;
};

// Checks one frame of a sheet against the composite it names: the rectangle of the sheet is
// the composite's pixels inside spriteSourceSize, every composite pixel outside it has alpha 0,
// the kept rectangle touches a visible pixel on each side, and the anchor is the origin.
void check_frame(const PoseSet& set, size_t part, const JsonValue& frame, const RgbaPicture& sheet,
                 FoundFrame* found) {
  const std::string name = composite_name(set, part);
  SCOPED_TRACE(name);
  const WrittenBmp bmp = read_written_bmp("merged/" + name + ".bmp");
  const std::array<int, 4> box = composite_box(set, part);
  ASSERT_EQ(bmp.width, box[2] - box[0]);
  ASSERT_EQ(bmp.height, box[3] - box[1]);
  EXPECT_EQ(field(frame, "sourceSize", "w"), bmp.width);
  EXPECT_EQ(field(frame, "sourceSize", "h"), bmp.height);
  const int64_t fx = field(frame, "frame", "x"), fy = field(frame, "frame", "y");
  const int64_t sx = field(frame, "spriteSourceSize", "x"),
                sy = field(frame, "spriteSourceSize", "y");
  const int64_t w = field(frame, "frame", "w"), h = field(frame, "frame", "h");
  EXPECT_EQ(field(frame, "spriteSourceSize", "w"), w);
  EXPECT_EQ(field(frame, "spriteSourceSize", "h"), h);
  ASSERT_LE(fx + w, sheet.width);
  ASSERT_LE(fy + h, sheet.height);
  bool left = false, right = false, top = false, bottom = false;
  for (int y = 0; y < bmp.height; ++y) {
    for (int x = 0; x < bmp.width; ++x) {
      const Pixel p = sheet_pixel(bmp, x, y);
      const bool inside = x >= sx && x < sx + w && y >= sy && y < sy + h;
      if (!inside) {
        ASSERT_EQ(p[3], 0) << "visible pixel " << x << "," << y << " trimmed away";
        continue;
      }
      ASSERT_EQ(sheet.at(fx + x - sx, fy + y - sy), p) << "pixel " << x << "," << y;
      if (p[3] != 0)
        left |= x == sx, right |= x == sx + w - 1, top |= y == sy, bottom |= y == sy + h - 1;
    }
  }
  EXPECT_TRUE(left && right && top && bottom) << "the kept rectangle is not the tightest";
  EXPECT_EQ(frame.find("trimmed")->text, w == bmp.width && h == bmp.height ? "false" : "true");
  // The origin is pixel (-left, -top) of the composite.
  EXPECT_NEAR(fraction(frame, "anchor", "x") * bmp.width, -box[0], 1e-9);
  EXPECT_NEAR(fraction(frame, "anchor", "y") * bmp.height, -box[1], 1e-9);
  EXPECT_EQ(fraction(frame, "pivot", "x"), fraction(frame, "anchor", "x"));
  EXPECT_EQ(fraction(frame, "pivot", "y"), fraction(frame, "anchor", "y"));
  *found = {"", fx, fy, w, h};
}

// Every frame of every sheet of `set`'s pose, by composite name, checked against its composite;
// also checks the sheets' meta and that no two distinct rectangles come closer than the padding.
std::map<std::string, FoundFrame> check_sheets(const PoseSet& set, uint32_t size) {
  std::map<std::string, FoundFrame> found;
  const std::string stem = "merged/atlas/A+L+" + set.pose + "-";
  for (int n = 1; fs::exists(stem + std::to_string(n) + ".json"); ++n) {
    const std::string sheet_name = stem + std::to_string(n);
    SCOPED_TRACE(sheet_name);
    const JsonValue json = read_json(sheet_name + ".json");
    const RgbaPicture sheet = read_png_rgba(sheet_name + ".png");
    const JsonValue& meta = *json.find("meta");
    EXPECT_EQ(meta.find("image")->text, fs::path(sheet_name + ".png").filename().string());
    EXPECT_EQ(meta.find("format")->text, "RGBA8888");
    EXPECT_EQ(meta.find("scale")->text, "1");
    EXPECT_EQ(field(meta, "size", "w"), sheet.width);
    EXPECT_EQ(field(meta, "size", "h"), sheet.height);
    std::set<std::array<int64_t, 4>> rects;
    for (const JsonMember& member : json.find("frames")->members) {
      // Another set's frames on sheets of the same pose are checked against that set.
      if (!member.key.starts_with("A+L+" + set.pose + "+" + set.outfit + "+"))
        continue;
      const size_t part = std::stoul(member.key.substr(member.key.rfind('+') + 1));
      EXPECT_EQ(member.key, composite_name(set, part));
      FoundFrame frame;
      check_frame(set, part, member.value, sheet, &frame);
      frame.sheet = sheet_name;
      found[member.key] = frame;
      rects.insert({frame.x, frame.y, frame.w, frame.h});
    }
    const bool alone = rects.size() == 1 && (sheet.width > size || sheet.height > size);
    if (!alone) {
      EXPECT_LE(sheet.width, size);
      EXPECT_LE(sheet.height, size);
    }
    for (const auto& a : rects) {
      for (const auto& b : rects) {
        if (a == b)
          continue;
        const bool apart = a[0] + a[2] + 2 <= b[0] || b[0] + b[2] + 2 <= a[0] ||
                           a[1] + a[3] + 2 <= b[1] || b[1] + b[3] + 2 <= a[1];
        EXPECT_TRUE(apart) << "rectangles closer than the padding";
      }
    }
  }
  return found;
}

TEST(RunAtlasTest, EveryFrameCutFromItsSheetIsItsTrimmedCompositeAndDuplicatesShareOne) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ScratchFolder scratch;
    const std::vector<PoseSet> sets = {make_pose("1", seed, 0), make_pose("2", seed + 10, 0)};
    write_sets(sets);
    // Small sheets, so that a pose takes several.
    const ProcessResult result = run({"--atlas=64", "-j", "4"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const PoseSet& set : sets) {
      const std::map<std::string, FoundFrame> found = check_sheets(set, 64);
      ASSERT_EQ(found.size(), set.parts.size());
      const FoundFrame& a = found.at(composite_name(set, 2));
      const FoundFrame& b = found.at(composite_name(set, 3));
      EXPECT_EQ(std::tie(a.sheet, a.x, a.y), std::tie(b.sheet, b.x, b.y)) << "not aliased";
      std::set<std::tuple<std::string, int64_t, int64_t>> places;
      for (const auto& [name, frame] : found)
        places.insert({frame.sheet, frame.x, frame.y});
      EXPECT_EQ(places.size(), set.parts.size() - 1) << "only the two equal frames share";
    }
  }
}

// A pose whose ids come again later in the walk (here pose 1, pose 2, then pose 1 in another
// outfit) has one set of sheets holding the pictures of both, the earlier first.
TEST(RunAtlasTest, APoseWalkedAgainLaterSharesItsSheetsWithTheFirst) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    ScratchFolder scratch;
    PoseSet again = make_pose("3", 9, 0);
    again.pose = "1";
    again.outfit = "v";
    const std::vector<PoseSet> sets = {make_pose("1", 7, 0), make_pose("2", 8, 0), again};
    write_sets(sets);
    const ProcessResult result = run({"--atlas=64", "-j", jobs});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(check_sheets(sets[0], 64).size(), sets[0].parts.size());
    EXPECT_EQ(check_sheets(sets[2], 64).size(), sets[2].parts.size());
    const std::string first = file_text("merged/atlas/A+L+1-1.json");
    EXPECT_LT(first.find("\"A+L+1+u+h+g+0\""), first.find("\"A+L+1+v+h+g+0\""));
  }
}

TEST(RunAtlasTest, SheetsAreTheSameWithAnyJobsFromPngCompositesFromTheFilesAndAtEveryLevel) {
  ScratchFolder scratch;
  write_sets({make_pose("1", 7, 0), make_pose("2", 8, 0)});
  ASSERT_EQ(run({"--atlas=64", "-j", "1"}).status, 0);
  std::map<std::string, std::string> one;
  for (const auto& entry : fs::directory_iterator("merged/atlas"))
    one[entry.path().string()] = file_text(entry.path().string());
  ASSERT_EQ(run({"--atlas=64", "-j", "8"}).status, 0);
  for (const auto& [path, bytes] : one)
    EXPECT_EQ(file_text(path), bytes) << path;
  // Packed from the pictures as they stand, read back from their files rather than kept as
  // they were written, with one job and with eight.
  for (const char* jobs : {"1", "8"}) {
    fs::remove_all("merged/atlas");
    ASSERT_EQ(run({"--atlas=64", "-u", "-j", jobs}).status, 0);
    for (const auto& [path, bytes] : one)
      EXPECT_EQ(file_text(path), bytes) << path << " from the files, -j " << jobs;
  }
  // The same pictures written as PNG files give the same sheets, byte for byte: frame names
  // carry no extension.
  fs::remove_all("merged");
  ASSERT_EQ(run({"--atlas=64", "--format=png"}).status, 0);
  for (const auto& [path, bytes] : one)
    EXPECT_EQ(file_text(path), bytes) << path;
  // Compressed hardest, the sheets hold the same pixels and the same frames.
  std::map<std::string, RgbaPicture> fast;
  for (const auto& [path, bytes] : one) {
    if (path.ends_with(".png"))
      fast[path] = read_png_rgba(path);
  }
  ASSERT_EQ(run({"--atlas=64", "--format=png", "--png-level=small"}).status, 0);
  for (const auto& [path, bytes] : one) {
    if (!path.ends_with(".png")) {
      EXPECT_EQ(file_text(path), bytes) << path;
      continue;
    }
    const RgbaPicture small = read_png_rgba(path);
    EXPECT_EQ(small.width, fast[path].width) << path;
    EXPECT_EQ(small.height, fast[path].height) << path;
    EXPECT_TRUE(small.bytes == fast[path].bytes) << path;
    EXPECT_NE(file_text(path), bytes) << path << " was not compressed otherwise";
  }
}

TEST(RunAtlasTest, APictureLargerThanTheSheetsGetsASheetOfItsOwnWithAWarning) {
  ScratchFolder scratch;
  const PoseSet set = make_pose("1", 5, 64);
  write_sets({set});
  const ProcessResult result = run({"--atlas=64"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string wide = "merged/" + composite_name(set, 4) + ".bmp";
  EXPECT_NE(result.err.find(wide + ": warning: the picture is "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("larger than the atlas size 64: it gets a sheet of its own\n"),
            std::string::npos)
      << result.err;
  const std::map<std::string, FoundFrame> found = check_sheets(set, 64);
  ASSERT_EQ(found.size(), set.parts.size());
  const FoundFrame& alone = found.at(composite_name(set, 4));
  // Sheets of 4096 hold the pose on one: the sheets of the run before are gone.
  ASSERT_EQ(run({"--atlas"}).status, 0);
  EXPECT_TRUE(fs::exists("merged/atlas/A+L+1-1.png"));
  EXPECT_FALSE(fs::exists("merged/atlas/A+L+1-2.png"));
  EXPECT_FALSE(fs::exists("merged/atlas/A+L+1-2.json"));
  EXPECT_EQ(std::tie(alone.x, alone.y), std::make_tuple(int64_t{0}, int64_t{0}));
  EXPECT_GT(alone.w, 64);
  for (const auto& [name, frame] : found) {
    if (name == composite_name(set, 4))
      continue;
    EXPECT_NE(frame.sheet, alone.sheet) << name << " shares the sheet of the large picture";
  }
}

// A composite past the readers' limit for layers (512 MiB), which the run writes itself, is read
// back for its sheet: two pixels 11,599 apart make a canvas of 11,600 x 11,600 at 4 bytes a
// pixel (538 MB), written alone on a sheet of its own.
TEST(RunAtlasTest, ACompositePastTheLayersLimitIsReadBackForItsSheet) {
  ScratchFolder scratch;
  write_file("a.bmp", bmp_file({{{10, 20, 30, 255}}}, 4));
  write_file("a+description.txt", hot_spot(0, 0));
  write_file("b.bmp", bmp_file({{{30, 20, 10, 255}}}, 4));
  write_file("b+description.txt", hot_spot(-11599, -11599));
  write_file("define.xml",
             std::string("<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
                         "<meta class=\"ポーズ\" id=\"1\"><meta default=\"d\"><meta id=\"d\" "
                         "src=\"b.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
                         "class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"0\" "
                         "src=\"a.png\"/></meta></meta></meta></meta></meta></meta></root>"));
  write_file("layers.xml", std::string("<root><layerset><layer src=\"a.png\"/><layer "
                                       "src=\"b.png\"/></layerset></root>"));
  const ProcessResult result = run({"--atlas"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fs::file_size("merged/A+L+1+u+h+g+0.bmp"), uint64_t{54} + 11600 * 11600 * 4);
  const RgbaPicture sheet = read_png_rgba("merged/atlas/A+L+1-1.png");
  ASSERT_EQ(std::tie(sheet.width, sheet.height), std::make_tuple(11600u, 11600u));
  EXPECT_EQ(sheet.at(0, 0), (Pixel{10, 20, 30, 255}));
  EXPECT_EQ(sheet.at(11599, 11599), (Pixel{30, 20, 10, 255}));
  EXPECT_EQ(sheet.at(5800, 5800)[3], 0);
}

struct RefusedCommandLine {
  std::vector<std::string> options;
  const char* message;
};

TEST(RunAtlasTest, BadSizesAndShardsAreRefusedBeforeAnythingIsWritten) {
  const RefusedCommandLine kRefused[] = {
      // Below the least size.
      {{"--atlas=63"}, "--atlas=63: the atlas size must be a number of pixels from 64 to 8192"},
      // Above the largest.
      {{"--atlas=8193"}, "--atlas=8193: the atlas size must be a number of pixels from 64 to 8192"},
      // Not a number.
      {{"--atlas=big"}, "--atlas=big: the atlas size must be a number of pixels from 64 to 8192"},
      {{"--atlas=0"}, "--atlas=0: the atlas size must be a number of pixels from 64 to 8192"},
      // No shard holds a whole pose.
      {{"--atlas", "--shard=1/2"}, "--atlas cannot be used with --shard"},
      {{"--canvas=part"}, "--canvas=part: the canvas must be pose"},
  };
  ScratchFolder scratch;
  write_sets({make_pose("1", 4, 0)});
  for (const RefusedCommandLine& refused : kRefused) {
    SCOPED_TRACE(refused.message);
    const ProcessResult result = run(refused.options);
    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.err.find(refused.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists("merged"));
  }
}

// merged/atlas linked outside: the sheet is refused, and the folder a pose's id makes below it
// is never made outside on the way.
TEST(RunAtlasTest, ASheetFolderLinkedOutsideMakesNothingThere) {
  ScratchFolder folder;
  write_sets({make_pose("s/1", 4, 0)});
  fs::create_directories("merged/A+L+s");
  fs::create_directory("outside");
  fs::create_directory_symlink("../outside", "merged/atlas");
  const ProcessResult result = run({"--atlas"});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find("merged/atlas/A+L+s: output name leads outside merged/"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::is_empty("outside"));
}

TEST(RunAtlasTest, AtlasAfterAnUpdateRunPacksThePicturesLeftInPlace) {
  ScratchFolder scratch;
  const PoseSet set = make_pose("1", 9, 0);
  write_sets({set});
  ASSERT_EQ(run({}).status, 0);
  const ProcessResult result = run({"--atlas=64", "-u"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(check_sheets(set, 64).size(), set.parts.size());
}

// Trimmed pictures left in place are placed by the manifest they were written with, and give
// the sheets a run that wrote them gives; without a manifest their origin is not known and they
// are left out.
TEST(RunAtlasTest, TrimmedPicturesLeftInPlaceArePlacedByTheirManifest) {
  ScratchFolder scratch;
  write_sets({make_pose("1", 9, 0)});
  ASSERT_EQ(run({"--atlas=64", "--trim", "--format=png", "--manifest"}).status, 0);
  std::map<std::string, std::string> written;
  for (const auto& entry : fs::directory_iterator("merged/atlas"))
    written[entry.path().string()] = file_text(entry.path().string());
  fs::remove_all("merged/atlas");
  const ProcessResult again = run({"--atlas=64", "-u", "--trim", "--format=png", "--manifest"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const auto& [path, bytes] : written)
    EXPECT_EQ(file_text(path), bytes) << path;
  // Without --manifest the places come from the manifest the earlier run left.
  fs::remove_all("merged/atlas");
  ASSERT_EQ(run({"--atlas=64", "-u", "--trim", "--format=png"}).status, 0);
  for (const auto& [path, bytes] : written)
    EXPECT_EQ(file_text(path), bytes) << path;
  // With no manifest to place them, the trimmed pictures are rendered again, never dropped.
  fs::remove("merged/manifest.json");
  fs::remove_all("merged/atlas");
  ASSERT_EQ(run({"--atlas=64", "-u", "--trim", "--format=png"}).status, 0);
  for (const auto& [path, bytes] : written)
    EXPECT_EQ(file_text(path), bytes) << path;
}

TEST(RunAtlasTest, PoseCanvasIsThePlainCompositeShiftedToTheCommonOrigin) {
  for (unsigned seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    ScratchFolder scratch;
    const std::vector<PoseSet> sets = {make_pose("1", seed, 0), make_pose("2", seed + 20, 0)};
    write_sets(sets);
    ASSERT_EQ(run({}).status, 0);
    fs::rename("merged", "plain");
    // A shard sees the same canvas as the whole run.
    ASSERT_EQ(run({"--canvas=pose", "--shard=2/2"}).status, 0);
    ASSERT_EQ(run({"--canvas=pose", "--shard=1/2"}).status, 0);
    for (const PoseSet& set : sets) {
      std::array<int, 4> pose{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
      for (size_t i = 0; i < set.parts.size(); ++i) {
        const std::array<int, 4> b = composite_box(set, i);
        pose = {std::min(pose[0], b[0]), std::min(pose[1], b[1]), std::max(pose[2], b[2]),
                std::max(pose[3], b[3])};
      }
      for (size_t i = 0; i < set.parts.size(); ++i) {
        const std::string name = composite_name(set, i) + ".bmp";
        SCOPED_TRACE(name);
        const WrittenBmp plain = read_written_bmp("plain/" + name);
        const WrittenBmp placed = read_written_bmp("merged/" + name);
        ASSERT_EQ(placed.width, pose[2] - pose[0]);
        ASSERT_EQ(placed.height, pose[3] - pose[1]);
        ASSERT_EQ(placed.bytes_per_pixel, plain.bytes_per_pixel);
        const std::array<int, 4> b = composite_box(set, i);
        const int dx = b[0] - pose[0], dy = b[1] - pose[1];
        for (int y = 0; y < placed.height; ++y) {
          for (int x = 0; x < placed.width; ++x) {
            const bool inside = x >= dx && x < dx + plain.width && y >= dy && y < dy + plain.height;
            const Pixel expected = inside ? plain.at(x - dx, y - dy) : Pixel{0, 0, 0, 0};
            ASSERT_EQ(placed.at(x, y), expected) << x << "," << y;
          }
        }
      }
    }
  }
}

// A program found on PATH, or empty.
std::string find_on_path(const char* name) {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// A real client: PixiJS in chromium loads every sheet over HTTP and draws every frame at its
// anchor where the manifest puts the origin; the pixels read back must be the composites'
// (tests/browser/atlas_client.mjs). Skipped without node, chromium or the npm packages,
// unless CI is set.
TEST(RunAtlasTest, PixiJsDrawsEveryFrameOfEverySheetAsItsComposite) {
  const std::string node = find_on_path("node");
  if (node.empty()) {
    if (getenv("CI") != nullptr)
      FAIL() << "node is not installed, and CI is set: install Debian's nodejs package";
    GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  }
  ScratchFolder scratch;
  // Small sheets: several per pose, a picture with a sheet of its own, trimmed and 3-byte
  // frames and two that share one rectangle.
  write_sets({make_pose("1", 21, 64), make_pose("2", 22, 0), make_pose("3", 23, 0)});
  const ProcessResult laminor = run({"--atlas=64", "--manifest"});
  ASSERT_EQ(laminor.status, 0) << laminor.err;
  ProcessOptions options;
  options.alarm_seconds = 240;
  const ProcessResult client = run_process(
      node, {std::string(TEST_DATA_DIR) + "/../browser/atlas_client.mjs", scratch.path()}, kCLocale,
      options);
  if (client.status == 77)
    GTEST_SKIP() << client.err;
  EXPECT_EQ(client.status, 0) << client.out << client.err;
  EXPECT_NE(client.out.find(" passed, 0 failed"), std::string::npos) << client.out;
}

}  // namespace
