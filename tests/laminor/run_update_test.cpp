// laminor --update with its build log: whatever happened since the last run, an update leaves
// merged/ as a whole run with the same options would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Three combinations under one pose whose default layer is "veil": parts p0, p1, and p2 again
// under p0's id, so that the first and the last combination share the output name
// merged/A+L+1+u+h+g+0.bmp. The veil is found as veil.png; beside it lies an older veil.bmp of
// another colour, which the picture search finds once veil.png is gone.
void write_set() {
  for (int i = 0; i < 3; ++i) {
    write_file("p" + std::to_string(i) + ".bmp",
               bmp_file({{{static_cast<uint8_t>(40 * i), 0, 0, 255}}}, 3));
    write_file("p" + std::to_string(i) + "+description.txt", hot_spot(0, 0));
  }
  write_file("veil.bmp", bmp_file({{{0, 200, 0, 255}}}, 4));
  write_png_file("veil.png", {{{100, 50, 25, 128}}});
  write_file("veil+description.txt", hot_spot(0, 0));
  write_file("define.xml",
             std::string("<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
                         "<meta class=\"ポーズ\" id=\"1\"><meta default=\"v\"><meta id=\"v\" "
                         "src=\"veil.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
                         "class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"0\" "
                         "src=\"p0.png\"/><meta id=\"1\" src=\"p1.png\"/><meta id=\"0\" "
                         "src=\"p2.png\"/></meta></meta></meta></meta></meta></meta></root>"));
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p0.png\" z=\"0\"/><layer "
                                       "src=\"p1.png\" z=\"0\"/><layer src=\"p2.png\" z=\"0\"/>"
                                       "</layerset></root>"));
  // Every input is older than what a run writes, as after a copy from elsewhere.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"veil.bmp", "define.xml", "layers.xml"})
    fs::last_write_time(name, past);
}

ProcessResult run(std::vector<std::string> options) {
  options.push_back("define.xml");
  options.push_back("layers.xml");
  return run_process(LAMINOR_PATH, options);
}

const char kRepeated[] = "merged/A+L+1+u+h+g+0.bmp";
const char kSecond[] = "merged/A+L+1+u+h+g+1.bmp";

// The pictures in merged/ (hidden files left out): the bytes of each regular file, and "link"
// for a link.
std::map<std::string, std::string> pictures() {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator("merged")) {
    const std::string name = entry.path().string();
    if (entry.path().filename().string()[0] == '.')
      continue;
    found[name] = entry.is_symlink() ? "link" : file_text(name);
  }
  return found;
}

// A link at the picture's name, to a file newer than every input.
void link_picture() {
  write_file("newer.bmp", std::string("not the picture"));
  fs::last_write_time("newer.bmp", fs::file_time_type::clock::now() + std::chrono::hours(1));
  fs::remove(kSecond);
  fs::create_symlink("../newer.bmp", kSecond);
}

// The veil resolves to the older veil.bmp from now on.
void delete_veil_png() {
  fs::remove("veil.png");
}

void nothing() {}

TEST(UpdateTest, AnUpdateLeavesWhatAWholeRunLeaves) {
  struct Case {
    const char* what;
    std::vector<std::string> first;   // the update that writes the pictures
    void (*change)();                 // what happens before the second update
    std::vector<std::string> second;  // the second update's options, as the whole run's
  };
  const Case kCases[] = {
      {"a link at a picture's name is no picture", {"-u"}, link_picture, {}},
      {"a layer that resolves to another file", {"-u"}, delete_veil_png, {}},
      // At -j 1 the first combination of the repeated name is in place, newer than every
      // input, when the last is planned.
      {"the last combination of a repeated name decides", {"-u", "-j", "1"}, nothing, {}},
      {"options change written bytes", {"-u", "--straight-alpha"}, nothing, {}},
      {"options change written bytes, the other way", {"-u"}, nothing, {"--straight-alpha"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    write_set();
    ASSERT_EQ(run(c.first).status, 0);
    c.change();
    std::vector<std::string> update = c.second;
    update.insert(update.end(), {"-u", "-j", "1"});
    const ProcessResult updated = run(update);
    EXPECT_EQ(updated.status, 0);
    EXPECT_EQ(updated.err, "");
    const std::map<std::string, std::string> after_update = pictures();
    ASSERT_EQ(run(c.second).status, 0);
    EXPECT_EQ(after_update, pictures());
  }
}

// A second update renders nothing, and says so on a terminal; a plain run in between makes the
// record stale, and the update renders again.
TEST(UpdateTest, ATerminalIsToldWhatWasUpToDate) {
  ScratchFolder folder;
  write_set();
  int status = -1;
  std::string screen = run_on_terminal(LAMINOR_PATH, {"-u", "define.xml", "layers.xml"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(screen.find("laminor: 2 pictures written, 0 up to date, "), std::string::npos)
      << screen;
  screen = run_on_terminal(LAMINOR_PATH, {"-u", "define.xml", "layers.xml"}, &status);
  EXPECT_NE(screen.find("laminor: 0 pictures written, 2 up to date, 0 bytes, in "),
            std::string::npos)
      << screen;
  ASSERT_EQ(run({}).status, 0);
  screen = run_on_terminal(LAMINOR_PATH, {"-u", "define.xml", "layers.xml"}, &status);
  EXPECT_NE(screen.find("laminor: 2 pictures written, 0 up to date, "), std::string::npos)
      << screen;
}

// Each shard keeps a log of its own, and an update of the whole run reads them all: what
// changed since the shards ran is rendered again, though its files are older than the pictures.
TEST(UpdateTest, TheLogsOfEveryShardAreRead) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"-u", "--shard=1/2"}).status, 0);
  ASSERT_EQ(run({"-u", "--shard=2/2"}).status, 0);
  EXPECT_TRUE(fs::is_regular_file("merged/.laminor-log.1-of-2"));
  EXPECT_TRUE(fs::is_regular_file("merged/.laminor-log.2-of-2"));
  EXPECT_FALSE(fs::exists("merged/.laminor-log"));
  delete_veil_png();
  ASSERT_EQ(run({"-u"}).status, 0);
  const std::map<std::string, std::string> after_update = pictures();
  ASSERT_EQ(run({}).status, 0);
  EXPECT_EQ(after_update, pictures());
}

// A run without --update never writes the log, and one that only lists neither.
TEST(UpdateTest, OnlyAnUpdateWritesTheLog) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({}).status, 0);
  ASSERT_EQ(run({"-u", "--list"}).status, 0);
  EXPECT_FALSE(fs::exists("merged/.laminor-log"));
  ASSERT_EQ(run({"-u"}).status, 0);
  EXPECT_TRUE(fs::is_regular_file("merged/.laminor-log"));
  // A damaged log is named, and the update goes on as without its records.
  const std::string log = file_text("merged/.laminor-log");
  write_file("merged/.laminor-log", log + "junk\n");
  const ProcessResult damaged = run({"-u"});
  EXPECT_EQ(damaged.status, 0);
  EXPECT_EQ(damaged.err, "merged/.laminor-log: warning: line " +
                             std::to_string(std::count(log.begin(), log.end(), '\n') + 1) +
                             " of the build log is damaged; its records are not used\n");
  // The rewrite at the end leaves it whole.
  EXPECT_EQ(run({"-u"}).err, "");
}

}  // namespace
