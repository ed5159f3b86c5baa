#include "laminor/driver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "laminor/layer_fixture.h"

namespace {

const std::string kFixtures = std::string(TEST_DATA_DIR) + "/driver/";

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// A fresh working directory for one run of the program, removed afterwards.
class WorkDir {
 public:
  const std::string& path() const { return folder_.path(); }

  // Copies the fixture `fixture` into the directory as `name`.
  void copy(const std::string& fixture, const std::string& name) const {
    std::ofstream(path() + "/" + name, std::ios::binary) << read_file(kFixtures + fixture);
  }

  // The names in the directory `sub` ("" for the directory itself), sorted; empty when it
  // does not exist.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    DIR* dir = opendir((path() + "/" + sub).c_str());
    if (dir == nullptr)
      return names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool is_directory(const std::string& name) const {
    struct stat info;
    return stat((path() + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

 private:
  TempFolder folder_;
};

// Runs the program with the argument vector `args` (args[0] is the name it is invoked by) in
// the directory `dir`, in the locale `locale`.
ProcessResult run(const WorkDir& dir, const std::vector<std::string>& args,
                  const char* locale = kShiftJisLocale) {
  return run_process(LAMINOR_PATH, std::vector<std::string>(args.begin() + 1, args.end()), locale,
                     {.working_directory = dir.path(), .program_name = args[0]});
}

const char kUsageTail[] = " <bs_define.xml> <bs_layer_files.xml>\n";

TEST(DriverTest, AWrongArgumentCountPrintsTheBannerAndUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {"./laminor-under-test"},
      {"./laminor-under-test", "define.xml"},
      {"./laminor-under-test", "define.xml", "layers.xml", "define.xml"},
  };
  for (const std::vector<std::string>& args : argument_lists) {
    WorkDir dir;
    dir.copy("no_character.xml", "define.xml");
    dir.copy("layers.xml", "layers.xml");
    ProcessResult result = run(dir, args);
    EXPECT_EQ(result.status, 255) << args.size();
    EXPECT_EQ(result.out, "");
    // One banner line naming the tool, then the usage line with the name it was invoked by.
    size_t banner_end = result.err.find('\n');
    ASSERT_NE(banner_end, std::string::npos) << result.err;
    EXPECT_EQ(result.err.rfind("laminor", 0), 0u) << result.err;
    EXPECT_EQ(result.err.substr(banner_end + 1),
              std::string("usage: ./laminor-under-test") + kUsageTail);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"define.xml", "layers.xml"}));
  }
}

TEST(DriverTest, AnEmptyArgumentVectorNamesTheProgramItself) {
  char* argv[] = {nullptr};
  testing::internal::CaptureStderr();
  int status = run_driver(0, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  size_t banner_end = err.find('\n');
  ASSERT_NE(banner_end, std::string::npos) << err;
  EXPECT_EQ(err.substr(banner_end + 1), std::string("usage: laminor") + kUsageTail);
}

TEST(DriverTest, ABrokenDefinitionIsReportedBeforeTheLayerListIsOpened) {
  struct Case {
    const char* locale;
    const char* source_line;  // line 4 of the fixture in the narrow code page of the locale
  };
  const Case cases[] = {
      {kShiftJisLocale, "    <meta class=\"\x83\x54\x83\x43\x83\x59\" id=\"L\"></meta class>"},
      {kUtf8Locale,
       "    <meta class=\"\xE3\x82\xB5\xE3\x82\xA4\xE3\x82\xBA\" id=\"L\"></meta class>"},
      {kCLocale, "    <meta class=\"\xE3\x82\xB5\xE3\x82\xA4\xE3\x82\xBA\" id=\"L\"></meta class>"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    dir.copy("broken_define.xml", "define.xml");
    dir.copy("layers.xml", "layers.xml");
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir.path() + "/layers.xml").c_str(), IN_OPEN), 0);

    ProcessResult result = run(dir, {LAMINOR_PATH, "define.xml", "layers.xml"}, c.locale);
    EXPECT_EQ(result.status, 255) << c.locale;
    EXPECT_EQ(result.out, "");
    // libxml2's reason on the first line, then the position and the offending source line.
    EXPECT_EQ(result.err.rfind("Cannot parse define.xml: ", 0), 0u) << result.err;
    size_t reason_end = result.err.find('\n');
    ASSERT_NE(reason_end, std::string::npos);
    std::string position = result.err.substr(reason_end + 1);
    EXPECT_EQ(position.rfind("Line 4.", 0), 0u) << position;
    EXPECT_EQ(position.substr(position.find('\n') + 1), c.source_line) << c.locale;
    char events[256];
    EXPECT_LT(read(watch, events, sizeof events), 1) << "the layer list was opened";
    close(watch);
    EXPECT_FALSE(dir.is_directory("merged"));
  }
}

TEST(DriverTest, OnlyTheDefinitionIsReportedWhenBothAreBroken) {
  WorkDir dir;
  dir.copy("broken_define.xml", "define.xml");
  dir.copy("broken_layers.xml", "layers.xml");
  ProcessResult result = run(dir, {LAMINOR_PATH, "define.xml", "layers.xml"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err.rfind("Cannot parse define.xml: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find("layers.xml"), std::string::npos) << result.err;
}

TEST(DriverTest, ABrokenOrMissingLayerListEndsTheRunBeforeMergedIsMade) {
  struct Case {
    const char* fixture;  // copied as layers.xml, or null for none
    const char* errors_start;
  };
  const Case cases[] = {
      {"broken_layers.xml", "Cannot parse layers.xml: "},
      {nullptr, "Cannot parse layers.xml: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    dir.copy("no_character.xml", "define.xml");
    if (c.fixture != nullptr)
      dir.copy(c.fixture, "layers.xml");
    ProcessResult result = run(dir, {LAMINOR_PATH, "define.xml", "layers.xml"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err.rfind(c.errors_start, 0), 0u) << result.err;
    EXPECT_FALSE(dir.is_directory("merged"));
  }
}

TEST(DriverTest, ADefinitionWithoutCharactersMakesAnEmptyMergedAndSucceeds) {
  WorkDir dir;
  dir.copy("no_character.xml", "define.xml");
  dir.copy("layers.xml", "layers.xml");
  ProcessResult result = run(dir, {LAMINOR_PATH, "define.xml", "layers.xml"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(dir.is_directory("merged"));
  EXPECT_TRUE(dir.entries("merged").empty());
}

}  // namespace

// The options of a run, on a small set: part pictures p0 to p3 (one-pixel, 3 bytes) under one
// pose whose default layers are "veil" (4 bytes) and "dot", four combinations in all.
namespace {

namespace fs = std::filesystem;

void write_set() {
  for (int i = 0; i < 4; ++i) {
    write_file("p" + std::to_string(i) + ".bmp",
               bmp_file({{{static_cast<uint8_t>(10 * i), 0, 0, 255}}}, 3));
    write_file("p" + std::to_string(i) + "+description.txt", hot_spot(0, 0));
  }
  write_file("veil.bmp", bmp_file({{{100, 50, 25, 128}}}, 4));
  write_file("veil+description.txt", hot_spot(0, 0));
  write_file("dot.bmp", bmp_file({{{0, 0, 0, 0}}}, 4));
  write_file("dot+description.txt", hot_spot(0, 0));
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\"><meta default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta><meta default=\"d\">"
      "<meta id=\"d\" src=\"dot.png\"/></meta><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" "
      "id=\"h\"><meta class=\"g\">";
  for (int i = 0; i < 4; ++i)
    xml += "<meta id=\"" + std::to_string(i) + "\" src=\"p" + std::to_string(i) + ".png\"/>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></meta></meta></root>");
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p0.png\" z=\"0\"/><layer "
                                       "src=\"p1.png\" z=\"0\"/><layer src=\"p2.png\" z=\"0\"/>"
                                       "<layer src=\"p3.png\" z=\"0\"/></layerset></root>"));
}

ProcessResult run(std::vector<std::string> options) {
  options.push_back("define.xml");
  options.push_back("layers.xml");
  return run_process(LAMINOR_PATH, options);
}

std::string picture(int part) {
  return "merged/A+L+1+u+h+g+" + std::to_string(part) + ".bmp";
}

// The modification times of the four pictures.
std::vector<fs::file_time_type> times() {
  std::vector<fs::file_time_type> result;
  for (int i = 0; i < 4; ++i)
    result.push_back(fs::last_write_time(picture(i)));
  return result;
}

TEST(DriverOptionsTest, ListOnlyAndShardSelectCombinations) {
  ScratchFolder folder;
  write_set();
  ProcessResult listed = run({"--list", "--only=*+[12]", "--only=A+L+1+u+h+g+3"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, picture(3) + "\n");  // "[12]" is no wildcard: only * is.
  listed = run({"--list", "--only=*+?", "--only=*g+2", "--format=png"});
  EXPECT_EQ(listed.out, "merged/A+L+1+u+h+g+2.png\n");
  EXPECT_FALSE(fs::exists("merged"));  // Listing creates nothing.

  // The shards together write what the whole run writes, each picture once.
  ASSERT_EQ(run({}).status, 0);
  std::map<std::string, std::string> whole;
  for (int i = 0; i < 4; ++i)
    whole[picture(i)] = file_text(picture(i));
  fs::remove_all("merged");
  std::map<std::string, int> writers;
  for (const char* shard : {"--shard=1/3", "--shard=2/3", "--shard=3/3"}) {
    const ProcessResult listing = run({"--list", shard});
    for (size_t at = 0, end; (end = listing.out.find('\n', at)) != std::string::npos; at = end + 1)
      ++writers[listing.out.substr(at, end - at)];
    EXPECT_EQ(run({shard}).status, 0);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(writers[picture(i)], 1) << picture(i);
    EXPECT_EQ(file_text(picture(i)), whole[picture(i)]);
  }
}

TEST(DriverOptionsTest, KeepGoingRendersEveryOtherCombination) {
  ScratchFolder folder;
  write_set();
  fs::remove("p1+description.txt");
  write_file("p2.bmp", std::string("not a picture"));
  const ProcessResult stopped = run({});
  EXPECT_EQ(stopped.status, 255);
  EXPECT_EQ(stopped.err, "Could not open p1+description.txt (No such file or directory)\n");
  const ProcessResult kept = run({"-k", "-j", "4"});
  EXPECT_EQ(kept.status, 255);
  EXPECT_EQ(kept.err,
            "Could not open p1+description.txt (No such file or directory)\n"
            "./p2.bmp: no image reader for filetype [unknown]\n"
            "laminor: 2 of 4 pictures failed\n");
  EXPECT_TRUE(fs::exists(picture(0)));
  EXPECT_TRUE(fs::exists(picture(3)));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("merged"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), 2u);  // No temporary file is left.
}

TEST(DriverOptionsTest, UpdateRendersOnlyWhatChanged) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({}).status, 0);
  const auto before = times();
  ASSERT_EQ(run({"-u"}).status, 0);
  EXPECT_EQ(times(), before);  // Nothing changed, nothing rendered.

  write_file("p2.bmp", bmp_file({{{99, 0, 0, 255}}}, 3));  // One part picture changes.
  ASSERT_EQ(run({"--update"}).status, 0);
  auto after = times();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(after[i] != before[i], i == 2) << i;

  write_file("dot+description.txt", hot_spot(0, 0));  // A default layer's description changes.
  const auto second = times();
  ASSERT_EQ(run({"-u"}).status, 0);
  after = times();
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(after[i], second[i]) << i;

  const auto third = times();
  fs::remove(picture(1));  // A missing picture is rendered.
  ASSERT_EQ(run({"-u"}).status, 0);
  ASSERT_TRUE(fs::exists(picture(1)));
  EXPECT_EQ(fs::last_write_time(picture(0)), third[0]);
}

// Layer colour 100 at alpha 128 over a black 3-byte part: premultiplied, it is first made
// straight (100 / (128 / 255.0) = 199.2, so 199) and then blended (199 x 128 / 255 = 99.9, so
// 99); taken as straight, it is blended as it is (100 x 128 / 255 = 50.2, so 50).
TEST(DriverOptionsTest, StraightAlphaLayersAreNotUnpremultiplied) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({}).status, 0);
  EXPECT_EQ(read_written_bmp(picture(0)).at(0, 0)[0], 99);
  ASSERT_EQ(run({"--straight-alpha"}).status, 0);
  EXPECT_EQ(read_written_bmp(picture(0)).at(0, 0)[0], 50);
}

}  // namespace

namespace {

// Every shard of a split run writes the same page, listing the whole walk, and the thumbnails
// of what it renders; an up-to-date picture whose thumbnail is missing gets its thumbnail and
// is not written again.
TEST(DriverOptionsTest, GalleryPagesOfShardsAndUpdates) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"--gallery", "--format=png", "--shard=1/2"}).status, 0);
  const std::string first_page = file_text("merged/index.html");
  ASSERT_EQ(run({"--gallery", "--format=png", "--shard=2/2"}).status, 0);
  EXPECT_EQ(file_text("merged/index.html"), first_page);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "A+L+1+u+h+g+" + std::to_string(i);
    const std::string link = "A%2BL%2B1%2Bu%2Bh%2Bg%2B" + std::to_string(i) + ".png";
    EXPECT_NE(first_page.find("href=\"" + link + "\""), std::string::npos) << name;
    EXPECT_TRUE(fs::exists("merged/" + name + ".png")) << name;
    EXPECT_TRUE(fs::exists("merged/thumbnails/" + name + ".png")) << name;
  }

  const auto picture_time = fs::last_write_time("merged/A+L+1+u+h+g+2.png");
  fs::remove("merged/thumbnails/A+L+1+u+h+g+2.png");
  ASSERT_EQ(run({"--gallery", "--format=png", "-u"}).status, 0);
  EXPECT_TRUE(fs::exists("merged/thumbnails/A+L+1+u+h+g+2.png"));
  EXPECT_EQ(fs::last_write_time("merged/A+L+1+u+h+g+2.png"), picture_time);
}

}  // namespace
