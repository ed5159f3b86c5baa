// laminor runs where options meet: each row runs a short scenario (a first run, a change to the
// set, the run under test) at several worker counts, and the folder it leaves (pictures,
// manifest without its stamps, sheets, page) must equal a clean run's with the row's reference
// options, the streams of the run under test must be the same with any number of workers, and
// every frame of every sheet must be the pixels of the composite it names.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "general/json.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

// What the set holds beyond three sound poses.
struct Flavour {
  bool failing = false;    // pose 2, part 1 has no description file
  bool refused = false;    // pose 2 has a part whose name climbs out of merged/
  bool own_sheet = false;  // pose 3 has a part that is pose 1's first sheet
};

std::vector<std::vector<Pixel>> random_rows(std::mt19937& random, int w, int h) {
  std::vector<std::vector<Pixel>> rows(h, std::vector<Pixel>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A transparent border that trimming cuts away; alpha above 0 inside, colour at most
      // alpha (premultiplied).
      const bool clear = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      const uint8_t alpha = clear ? 0 : static_cast<uint8_t>(1 + random() % 255);
      rows[y][x] = {static_cast<uint8_t>(random() % (alpha + 1)),
                    static_cast<uint8_t>(random() % (alpha + 1)),
                    static_cast<uint8_t>(random() % (alpha + 1)), alpha};
    }
  }
  return rows;
}

void write_layer(const std::string& name, unsigned seed, int w, int h, int hot_x, int hot_y) {
  std::mt19937 random(seed);
  write_file(name + ".bmp", bmp_file(random_rows(random, w, h), 4));
  write_file(name + "+description.txt", hot_spot(hot_x, hot_y));
}

// Three poses of character A, size L. Pose 1: a default and parts 0, 1, 2, 1 again (one output
// name twice) and a picture wider than the sheets. Pose 2: parts no layer set holds (each prints
// the layer-set warning), the failing and the refused one as the flavour says. Pose 3: two parts,
// and with `own_sheet` one more whose picture is pose 1's first sheet.
void write_set(const Flavour& flavour, unsigned seed = 1) {
  std::string xml = "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">";
  std::string layers = "<root><layerset>";
  auto pose = [&](const std::string& id, const std::string& parts, const std::string& defaults) {
    xml += "<meta class=\"ポーズ\" id=\"" + id + "\">" + defaults +
           "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">" +
           parts + "</meta></meta></meta></meta>";
  };
  auto part = [](const std::string& id, const std::string& source) {
    return "<meta id=\"" + id + "\" src=\"" + source + ".png\"/>";
  };
  write_layer("d1", seed, 9, 7, -10, 4);
  std::string parts1;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "a" + std::to_string(i);
    write_layer(name, seed * 10 + i, 8 + 3 * i, 9 + i, i, 2 * i);
    parts1 += part(std::to_string(i), name);
    layers += "<layer src=\"" + name + ".png\" z=\"0\"/>";
  }
  parts1 += part("1", "a2");  // The name of part 1 again, drawn from another picture.
  write_layer("wide", seed * 10 + 7, 80, 5, 3, 3);
  parts1 += part("wide", "wide");
  layers += "<layer src=\"wide.png\" z=\"0\"/><layer src=\"d1.png\" z=\"5\"/>";
  pose("1", parts1, "<meta default=\"d\"><meta id=\"d\" src=\"d1.png\"/></meta>");

  std::string parts2;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "b" + std::to_string(i);
    write_layer(name, seed * 20 + i, 6 + i, 6 + 2 * i, -i, i);
    parts2 += part(std::to_string(i), name);
    if (i == 1 && flavour.failing)
      fs::remove(name + "+description.txt");
    if (i == 2 && flavour.refused)
      parts2 += part("../../../out", "b2");
  }
  pose("2", parts2, "");

  std::string parts3;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "c" + std::to_string(i);
    write_layer(name, seed * 30 + i, 5 + i, 7, 1, 1);
    parts3 += part(std::to_string(i), name);
    layers += "<layer src=\"" + name + ".png\" z=\"0\"/>";
  }
  if (flavour.own_sheet) {
    write_file("merged/atlas/A+L+1-1+description.txt", hot_spot(0, 0));
    parts3 += part("sheet", "merged/atlas/A+L+1-1");
  }
  pose("3", parts3, "");
  write_file("define.xml", xml + "</meta></meta></root>");
  write_file("layers.xml", layers + "</layerset></root>");
}

ProcessResult run(const std::vector<std::string>& options, const std::string& jobs) {
  std::vector<std::string> arguments = options;
  if (!jobs.empty())
    arguments.insert(arguments.end(), {"-j", jobs});
  arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
  return run_process(LAMINOR_PATH, arguments, kUtf8Locale);
}

// A PNG file as RGBA rows (libpng's simplified reader), or empty when it cannot be read.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* at(int64_t x, int64_t y) const { return &bytes[(size_t(y) * width + x) * 4]; }
};

Rgba read_rgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Rgba picture;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return picture;
  image.format = PNG_FORMAT_RGBA;
  picture.width = image.width;
  picture.height = image.height;
  picture.bytes.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.bytes.data(), 0, nullptr))
    picture.bytes.clear();
  return picture;
}

// The folder as a caller compares it: every file below merged/, a manifest without the stamps
// of its entries (they hold times and inodes), no build logs (their records hold times), and a
// PNG file (composite, thumbnail, sheet) as the pixels it decodes to. (The fast PNG level's
// bytes for one small picture were seen to take one of two valid forms under AddressSanitizer
// with many workers; the table checks where the options meet, not the codec.)
std::map<std::string, std::string> compared_folder() {
  std::map<std::string, std::string> folder;
  if (!fs::exists("merged"))
    return folder;
  for (auto& [name, bytes] : folder_snapshot("merged")) {
    if (name.starts_with(".laminor-log"))
      continue;
    if (name.ends_with(".png")) {
      const Rgba picture = read_rgba("merged/" + name);
      folder[name] = "png " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                     " " + std::string(picture.bytes.begin(), picture.bytes.end());
      continue;
    }
    folder[name] = name.find("manifest") != std::string::npos ? without_stamps(bytes) : bytes;
  }
  return folder;
}

int64_t member(const JsonValue& value, const char* object, const char* key) {
  const JsonValue* outer = value.find(object);
  const JsonValue* inner = outer != nullptr ? outer->find(key) : nullptr;
  return inner != nullptr && inner->as_integer() ? *inner->as_integer() : -1;
}

// Every frame of every sheet is the pixels of the composite it names, inside its rectangle.
void check_sheets_hold_their_composites() {
  if (!fs::exists("merged/atlas"))
    return;
  for (const auto& file : fs::directory_iterator("merged/atlas")) {
    if (file.path().extension() != ".json")
      continue;
    JsonValue sheet;
    std::string problem;
    ASSERT_TRUE(parse_json(file_text(file.path().string()), &sheet, &problem)) << problem;
    const Rgba pixels = read_rgba(fs::path(file.path()).replace_extension(".png").string());
    ASSERT_FALSE(pixels.bytes.empty()) << file.path();
    for (const auto& [name, frame] : sheet.find("frames")->members) {
      SCOPED_TRACE(name);
      const Rgba composite = read_rgba("merged/" + name + ".png");
      ASSERT_FALSE(composite.bytes.empty());
      ASSERT_EQ(member(frame, "sourceSize", "w"), composite.width);
      ASSERT_EQ(member(frame, "sourceSize", "h"), composite.height);
      const int64_t fx = member(frame, "frame", "x"), fy = member(frame, "frame", "y");
      const int64_t sx = member(frame, "spriteSourceSize", "x");
      const int64_t sy = member(frame, "spriteSourceSize", "y");
      const int64_t w = member(frame, "frame", "w"), h = member(frame, "frame", "h");
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x)
          ASSERT_EQ(memcmp(pixels.at(fx + x, fy + y), composite.at(sx + x, sy + y), 4), 0)
              << x << "," << y;
      }
    }
  }
}

// One step of a scenario: a run with these options, or a change to the set.
using Step = std::variant<std::vector<std::string>, std::function<void()>>;

struct Row {
  const char* what;
  Flavour flavour;
  std::vector<Step> before;             // what happens before the run under test
  std::vector<std::string> options;     // the run under test
  std::vector<std::string> clean;       // a clean run that must leave the same folder
  Flavour clean_flavour;                // the set the clean run starts from
  std::vector<Step> clean_before = {};  // what happens before it
  // Why an update run again renders pictures again, or null when it renders nothing.
  const char* renders_again = nullptr;
};

void take_steps(const std::vector<Step>& steps, const std::string& jobs);

// The file part 1 of pose 2 needs, made again.
void mend() {
  write_file("b1+description.txt", hot_spot(-1, 1));
}
void break_it() {
  fs::remove("b1+description.txt");
}
// Part 0 of pose 1 moved far from the origin: its pose's canvas grows, so every picture of the
// pose is out of date on the pose canvas.
void move_a_part() {
  write_file("a0+description.txt", hot_spot(40, 40));
}
// A layer painted again: the pictures that use it are out of date.
void repaint() {
  write_layer("a1", 777, 12, 6, 2, 2);
  write_layer("c0", 778, 9, 9, 0, 3);
}

// PNG output, at the smallest level for composites and sheets (libdeflate).
const std::vector<std::string> kPng = {"--format=png", "--png-level=small"};
std::vector<std::string> with(std::vector<std::string> options) {
  options.insert(options.begin(), kPng.begin(), kPng.end());
  return options;
}

// A file's inode and modification time: what a run that puts nothing in place leaves as it was.
using FileStamp = std::pair<uint64_t, int64_t>;

// The stamp of every file below merged/ but the build logs, which every update appends to.
std::map<std::string, FileStamp> file_stamps() {
  std::map<std::string, FileStamp> stamps;
  for (const auto& entry : fs::recursive_directory_iterator("merged")) {
    const std::string name = entry.path().string();
    struct stat info;
    if (name.find(".laminor-log") != std::string::npos || !entry.is_regular_file() ||
        stat(name.c_str(), &info) != 0)
      continue;
    stamps[name] = {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
  }
  return stamps;
}

void take_steps(const std::vector<Step>& steps, const std::string& jobs) {
  for (const Step& step : steps) {
    if (const auto* options = std::get_if<std::vector<std::string>>(&step))
      run(*options, jobs);
    else
      std::get<std::function<void()>>(step)();
  }
}

TEST(RunCombinedOptionsTest, EveryRowLeavesACleanRunsFolderWithAnyNumberOfWorkers) {
  const Flavour sound{}, all{true, true, false}, failing{true, false, false};
  const Flavour own{false, false, true};
  const std::vector<std::string> output = {"--manifest", "--trim", "--atlas=64", "--gallery"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row kRows[] = {
      {"plain", sound, {}, kPng, kPng, sound},
      {"every output", sound, {}, with(output), with(output), sound},
      // A refused name and a failure in the middle of a pose: the frames after them keep their
      // own pixels.
      {"keep going with every output",
       all,
       {},
       with(plus({"-k"}, output)),
       with(plus({"-k"}, output)),
       all},
      {"keep going with the sheets alone",
       all,
       {},
       with({"-k", "--atlas=64"}),
       with({"-k", "--atlas=64"}),
       all},
      {"keep going, pose canvas",
       all,
       {},
       with({"-k", "--canvas=pose", "--atlas=64", "--manifest"}),
       with({"-k", "--canvas=pose", "--atlas=64", "--manifest"}),
       all},
      {"stops at the failure", failing, {}, with(output), with(output), failing},
      // A run that stopped, mended: the update holds every picture in the manifest and sheets.
      {"update after a run that stopped",
       failing,
       {with(output), mend},
       with(plus({"-u"}, output)),
       with(output),
       sound},
      {"update after a plain run, with the manifest",
       sound,
       {kPng},
       with({"-u", "--manifest"}),
       with({"--manifest"}),
       sound},
      {"update with trimmed sheets, twice",
       sound,
       {kPng, with({"-u", "--trim", "--atlas=64"})},
       with({"-u", "--trim", "--atlas=64"}),
       with({"--trim", "--atlas=64"}),
       sound,
       {},
       "without --manifest no manifest gives the trimmed places of the pictures left in place"},
      {"update after a layer was painted again",
       sound,
       {with(output), repaint},
       with(plus({"-u"}, output)),
       with(output),
       sound,
       {repaint}},
      {"update after a pose's canvas grew",
       sound,
       {with({"-u", "--canvas=pose", "--manifest"}), move_a_part},
       with({"-u", "--canvas=pose", "--manifest"}),
       with({"--canvas=pose", "--manifest"}),
       sound,
       {move_a_part}},
      {"update after a plain run with other options",
       sound,
       {std::vector<std::string>{"--format=png"}},
       with({"-u", "--manifest"}),
       with({"--manifest"}),
       sound},
      {"pose canvas with every output, updated twice",
       sound,
       {with(plus({"--canvas=pose"}, output)), repaint,
        with(plus({"-u", "--canvas=pose"}, output))},
       with(plus({"-u", "--canvas=pose"}, output)),
       with(plus({"--canvas=pose"}, output)),
       sound,
       {repaint}},
      {"update, nothing changed",
       sound,
       {with(output)},
       with(plus({"-u"}, output)),
       with(output),
       sound},
      {"update keeping going after a failure",
       all,
       {with(plus({"-k"}, output)), mend},
       with(plus({"-u", "-k"}, output)),
       with(plus({"-k"}, output)),
       {false, true, false}},
      // The picture that now fails stays as the earlier run left it, as a run without -u leaves it.
      {"update, then a failure appears",
       sound,
       {with(output), break_it},
       with(plus({"-u", "-k"}, output)),
       with(plus({"-k"}, output)),
       sound,
       {with(output), break_it}},
      // What --only leaves out stays as the earlier run left it, in the manifest and sheets too.
      {"only, after a whole run",
       sound,
       {with(output), repaint},
       with(plus({"--only=A+L+1+*", "--only=*+3+u+h+g+0"}, output)),
       with(output),
       sound,
       {repaint}},
      // Keeping going over the pose that fails, the rest as the earlier run left it.
      {"only, keeping going, after a whole run",
       all,
       {with(plus({"-k"}, output)), repaint},
       with(plus({"-k", "--only=A+L+2+*", "--only=*+3+u+h+g+0"}, output)),
       with(plus({"-k"}, output)),
       all,
       {repaint}},
      {"only the pose canvas",
       sound,
       {with({"--canvas=pose", "--manifest"})},
       with({"--only=*+3+*", "--canvas=pose", "--manifest"}),
       with({"--canvas=pose", "--manifest"}),
       sound},
      // Shards (which refuse the sheets) and an update of each, joined by --merge-manifests.
      {"shards, then an update of each",
       sound,
       {with({"--shard=1/2", "--manifest", "--trim"}),
        with({"--shard=2/2", "--manifest", "--trim"}), repaint,
        with({"-u", "--shard=2/2", "--manifest", "--trim"}),
        with({"-u", "--shard=1/2", "--manifest", "--trim"})},
       {"--merge-manifests=2"},
       with({"--manifest", "--trim"}),
       sound,
       {repaint}},
      // A part that is a sheet of this run: it is read once that sheet is in place.
      {"a part reads the run's own sheet",
       own,
       {},
       with({"--atlas=64"}),
       with({"--atlas=64"}),
       own},
      {"update with the run's own sheet",
       own,
       {with({"--atlas=64"})},
       with({"-u", "--atlas=64"}),
       with({"--atlas=64"}),
       own,
       {},
       "a picture that reads the run's own sheet is rendered once the sheet is in place"},
  };
  const std::vector<std::string> jobs = {"1", "2", "8", ""};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    std::map<std::string, std::string> reference;
    {
      ScratchFolder clean;
      write_set(row.clean_flavour);
      take_steps(row.clean_before, "1");
      const ProcessResult result = run(row.clean, "1");
      ASSERT_NE(result.status, 1000 + SIGSEGV) << result.err;
      reference = compared_folder();
    }
    std::optional<ProcessResult> first;
    for (const std::string& j : jobs) {
      SCOPED_TRACE("-j " + (j.empty() ? std::string("default") : j));
      ScratchFolder folder;
      write_set(row.flavour);
      take_steps(row.before, j);
      const ProcessResult result = run(row.options, j);
      if (!first)
        first = result;
      EXPECT_EQ(result.status, first->status);
      EXPECT_EQ(result.out, first->out);
      EXPECT_EQ(result.err, first->err);
      const std::map<std::string, std::string> left = compared_folder();
      for (const auto& [name, bytes] : reference)
        EXPECT_TRUE(left.count(name) && left.at(name) == bytes) << name << " differs";
      // The shards' own manifests are the only files a clean run does not make.
      for (const auto& [name, bytes] : left) {
        EXPECT_TRUE(reference.count(name) || name.ends_with("-of-2.json"))
            << name << " is not in the clean run's folder";
      }
      check_sheets_hold_their_composites();
      // An update run again finds everything up to date: it puts nothing in place and ends as
      // the first did.
      if (std::find(row.options.begin(), row.options.end(), "-u") != row.options.end()) {
        SCOPED_TRACE("the update run again");
        const std::map<std::string, FileStamp> stamps = file_stamps();
        const ProcessResult again = run(row.options, j);
        EXPECT_EQ(again.status, result.status) << again.err;
        if (row.renders_again != nullptr)
          continue;
        const std::map<std::string, FileStamp> now = file_stamps();
        for (const auto& [name, stamp] : stamps)
          EXPECT_TRUE(now.count(name) && now.at(name) == stamp)
              << name << " was put in place again";
        EXPECT_EQ(now.size(), stamps.size());
      }
    }
  }
}

}  // namespace
