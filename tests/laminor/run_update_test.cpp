// laminor --update with its build log: whatever happened since the last run, an update leaves
// merged/ as a whole run with the same options would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process_runner.h"
#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"
#include "laminor/options.h"

extern char** environ;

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

// The set of the change table: three parts under one pose whose default layer is the veil.
// p0 (2 by 1, 4 bytes, its right pixel clear) is the part that --trim cuts and that makes the
// pose's canvas wider than p1's and p2's (1 by 1, 3 bytes); the veil is half transparent,
// found as veil.png, with an older veil.bmp of another colour beside it for the picture search
// to find once veil.png is gone. Every input is an hour old, as after a copy from elsewhere.
void write_table_set() {
  write_file("p0.bmp", bmp_file({{{10, 20, 30, 255}, {0, 0, 0, 0}}}, 4));
  write_file("p1.bmp", bmp_file({{{40, 0, 0, 255}}}, 3));
  write_file("p2.bmp", bmp_file({{{80, 0, 0, 255}}}, 3));
  for (int i = 0; i < 3; ++i)
    write_file("p" + std::to_string(i) + "+description.txt", hot_spot(0, 0));
  write_file("veil.bmp", bmp_file({{{0, 200, 0, 255}}}, 3));
  write_png_file("veil.png", {{{100, 50, 25, 128}}});
  write_file("veil+description.txt", hot_spot(0, 0));
  write_file("define.xml",
             std::string("<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
                         "<meta class=\"ポーズ\" id=\"1\"><meta default=\"v\"><meta id=\"v\" "
                         "src=\"veil.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
                         "class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"0\" "
                         "src=\"p0.png\"/><meta id=\"1\" src=\"p1.png\"/><meta id=\"2\" "
                         "src=\"p2.png\"/></meta></meta></meta></meta></meta></meta></root>"));
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p0.png\" z=\"0\"/><layer "
                                       "src=\"p1.png\" z=\"0\"/><layer src=\"p2.png\" z=\"0\"/>"
                                       "</layerset></root>"));
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator("."))
    fs::last_write_time(entry.path(), past);
}

// The pictures a run left in merged/ (its files of .bmp or .png, by name), without the sheets,
// page, thumbnails, manifests and logs.
std::map<std::string, std::string> written_pictures() {
  std::map<std::string, std::string> found;
  if (!fs::is_directory("merged"))
    return found;
  for (const auto& entry : fs::directory_iterator("merged")) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".bmp" || extension == ".png"))
      found[entry.path().filename().string()] = file_text(entry.path().string());
  }
  return found;
}

// Whether two runs wrote other pictures: a picture both wrote differs, or neither run's names
// hold the other's (a run that selects a share of the pictures writes no other ones).
bool other_pictures(const std::map<std::string, std::string>& a,
                    const std::map<std::string, std::string>& b) {
  bool a_in_b = true, b_in_a = true;
  for (const auto& [name, bytes] : a) {
    const auto found = b.find(name);
    if (found == b.end())
      a_in_b = false;
    else if (found->second != bytes)
      return true;
  }
  for (const auto& [name, bytes] : b)
    b_in_a = b_in_a && a.count(name) > 0;
  return !a_in_b && !b_in_a;
}

// Every option of the table, as this test tries it: the options of a run without it and those
// it adds. The options marked as changing written bytes must be those whose run writes other
// pictures than the run without them; an option added to the table needs its row here.
TEST(UpdateTest, TheMarkedOptionsAreThoseThatChangeBytes) {
  const struct {
    const char* name;
    std::vector<std::string> without, with;
  } kTried[] = {
      {"help", {}, {"--help"}},
      {"version", {}, {"--version"}},
      {"jobs", {}, {"-j", "3"}},
      {"cache-size", {}, {"--cache-size=1"}},
      {"canvas-memory", {}, {"--canvas-memory=1"}},
      {"max-combinations", {}, {"--max-combinations=3"}},
      {"quiet", {}, {"-q"}},
      {"progress", {}, {"--progress"}},
      {"keep-going", {}, {"-k"}},
      {"update", {}, {"-u"}},
      {"only", {}, {"--only=*1"}},
      {"list", {}, {"--list"}},
      {"null", {}, {"--list", "-0"}},
      {"check", {}, {"--check"}},
      {"shard", {}, {"--shard=2/2"}},
      {"straight-alpha", {}, {"--straight-alpha"}},
      {"format", {}, {"--format=png"}},
      {"png-level", {"--format=png"}, {"--png-level=small"}},
      {"gallery", {}, {"--gallery"}},
      {"strict", {}, {"--strict"}},
      {"manifest", {}, {"--manifest"}},
      {"trim", {}, {"--trim"}},
      {"atlas", {}, {"--atlas"}},
      {"canvas", {}, {"--canvas=pose"}},
      {"merge-manifests", {}, {"--merge-manifests=2"}},
      {"code-page", {}, {"--code-page=utf-8"}},
  };
  std::set<std::string> marked;
  for (const WrittenOption& option : written_option_values(RunOptions()))
    marked.insert(option.name);
  std::set<std::string> tried;
  ScratchFolder folder;
  write_table_set();
  for (const auto& t : kTried) {
    SCOPED_TRACE(t.name);
    tried.insert(t.name);
    fs::remove_all("merged");
    run(t.without);
    const std::map<std::string, std::string> without = written_pictures();
    ASSERT_FALSE(without.empty());
    std::vector<std::string> with = t.without;
    with.insert(with.end(), t.with.begin(), t.with.end());
    fs::remove_all("merged");
    run(with);
    EXPECT_EQ(other_pictures(without, written_pictures()), marked.count(t.name) > 0);
  }
  const std::vector<std::string> names = option_names();
  EXPECT_EQ(tried, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
