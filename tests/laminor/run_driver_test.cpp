// laminor run on its command line and its documents: the usage text, broken and missing
// documents, and a definition without combinations.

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

// The program `name` as the PATH finds it, or `name` itself.
std::string program_on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return name;
}

// Nothing outside the documents is looked at, not even with stat(): external entities, general
// and parameter, are refused before libxml2 would look for their files. The trace of every file
// system call the run makes must not name them.
TEST(DriverTest, ExternalEntitiesAreNeverLookedFor) {
  WorkDir dir;
  std::ofstream(dir.path() + "/define.xml")
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE root [\n"
         "<!ENTITY % outside SYSTEM \"parameter_target.dtd\">\n%outside;\n"
         "<!ENTITY general SYSTEM \"general_target.txt\">\n]>\n<root>&general;</root>\n";
  dir.copy("layers.xml", "layers.xml");
  const std::string trace = dir.path() + "/trace.txt";
  // The leak checker cannot run under a tracer; the run is checked for leaks elsewhere.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string kept_asan = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (kept_asan + ":detect_leaks=0").c_str(), 1);
  ProcessResult result = run_process(
      program_on_path("strace"),
      {"-f", "-qq", "-e", "trace=%file", "-o", trace, LAMINOR_PATH, "define.xml", "layers.xml"},
      kShiftJisLocale, {.working_directory = dir.path()});
  if (asan != nullptr)
    setenv("ASAN_OPTIONS", kept_asan.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(result.status, 0) << "is strace installed, and may it trace? " << result.err;
  const std::string calls = read_file(trace);
  ASSERT_NE(calls.find("define.xml"), std::string::npos) << "the trace holds the run:\n" << calls;
  EXPECT_EQ(calls.find("parameter_target"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("general_target"), std::string::npos) << calls;
}

}  // namespace
