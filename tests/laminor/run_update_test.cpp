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
#include "laminor/run/options.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The documents of the veil sets: pose 1's default veil over one part group of p0, p1 and p2,
// the third part's id `third_id` ("0" repeats the first part's name), every part in one set.
void write_veil_documents(const std::string& third_id) {
  write_file("define.xml",
             "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
             "<meta class=\"ポーズ\" id=\"1\"><meta default=\"v\"><meta id=\"v\" "
             "src=\"veil.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
             "class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"0\" "
             "src=\"p0.png\"/><meta id=\"1\" src=\"p1.png\"/><meta id=\"" +
                 third_id + "\" src=\"p2.png\"/></meta></meta></meta></meta></meta></meta></root>");
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p0.png\" z=\"0\"/><layer "
                                       "src=\"p1.png\" z=\"0\"/><layer src=\"p2.png\" z=\"0\"/>"
                                       "</layerset></root>"));
}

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
  write_veil_documents("0");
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
  write_veil_documents("2");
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

// merged/ as runs are compared: build logs left out (their records hold times), manifests
// without their entries' stamps (times and inodes).
std::map<std::string, std::string> compared_folder() {
  std::map<std::string, std::string> entries;
  for (auto& [name, bytes] : folder_snapshot("merged")) {
    if (name.find(".laminor-log") != std::string::npos)
      continue;
    entries[name] = name.find("manifest") != std::string::npos ? without_stamps(bytes) : bytes;
  }
  return entries;
}

// Each picture's inode and modification time: what a run that renders nothing leaves as it
// was.
std::map<std::string, std::pair<uint64_t, int64_t>> picture_stamps() {
  std::map<std::string, std::pair<uint64_t, int64_t>> stamps;
  for (const auto& [name, bytes] : written_pictures()) {
    struct stat info;
    if (stat(("merged/" + name).c_str(), &info) == 0)
      stamps[name] = {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
  }
  return stamps;
}

// Starts laminor with `options` on the set, its streams to /dev/null; its process id.
pid_t start(std::vector<std::string> options) {
  options.insert(options.begin(), LAMINOR_PATH);
  options.insert(options.end(), {"define.xml", "layers.xml"});
  std::vector<char*> argv;
  for (std::string& argument : options)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, LAMINOR_PATH, &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs laminor with `options` and ends it with `signal` after `delay` (unless it ended first).
void run_killed(const std::vector<std::string>& options, int signal,
                std::chrono::microseconds delay) {
  const pid_t pid = start(options);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(delay);
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
}

// How one mode of the change table builds merged/ first, and the options of its update (with
// -u) and of the clean run it is compared with (without).
struct UpdateMode {
  std::vector<std::vector<std::string>> first;
  std::vector<std::string> options;
};

void layer_bytes_change(const std::vector<std::string>&) {
  write_png_file("veil.png", {{{100, 50, 25, 200}}});
}

// p1 moves: with --canvas=pose the pose's canvas grows, and every picture of the pose changes.
void hot_spot_change(const std::vector<std::string>&) {
  write_file("p1+description.txt", hot_spot(2, 1));
}

void fallback_found(const std::vector<std::string>&) {
  delete_veil_png();
}

void touch(const std::vector<std::string>&) {
  for (const char* name : {"p1.bmp", "veil+description.txt", "veil.png"})
    fs::last_write_time(name, fs::file_time_type::clock::now());
}

// p2 gets other bytes of the same size, in the clock tick of its picture.
void same_tick_edit(const std::vector<std::string>&) {
  const auto tick = fs::last_write_time("merged/A+L+1+u+h+g+2.bmp");
  write_file("p2.bmp", bmp_file({{{90, 0, 0, 255}}}, 3));
  fs::last_write_time("p2.bmp", tick);
}

void document_edit(const std::vector<std::string>&) {
  for (const char* name : {"define.xml", "layers.xml"}) {
    std::string text = file_text(name);
    write_file(name, text.replace(text.find("<root>"), 6, "<root><!-- an edit -->\n"));
  }
}

void no_change(const std::vector<std::string>&) {}

// A plain run with another option: it writes no records, and the pictures it leaves are newer
// than every input.
void plain_run_between(const std::vector<std::string>& update) {
  std::vector<std::string> plain = update;
  plain.erase(std::find(plain.begin(), plain.end(), "-u"));
  plain.push_back("--straight-alpha");
  ASSERT_EQ(run(plain).status, 0);
}

// An update after a layer's change, killed at a moment of its run.
void killed_update(const std::vector<std::string>& update) {
  layer_bytes_change(update);
  std::mt19937 seeded(static_cast<unsigned>(update.size()) * 7919u);
  run_killed(update, SIGKILL, std::chrono::microseconds(seeded() % 60000));
}

// The records of a run lost, as when it is killed between putting its pictures in place and
// appending their records: every log keeps its header alone. Then the veil resolves to the
// older veil.bmp, which only a record tells.
void records_lost(const std::vector<std::string>&) {
  for (const auto& entry : fs::directory_iterator("merged")) {
    const std::string name = entry.path().string();
    if (name.find(".laminor-log") == std::string::npos)
      continue;
    const std::string log = file_text(name);
    write_file(name, log.substr(0, log.find('\n', log.find('\n') + 1) + 1));
  }
  delete_veil_png();
}

enum class Renders { something, nothing, either };

// Every change of the table, crossed with every mode at 1 and 8 workers: after the change an
// update leaves merged/ as a clean run leaves it (rendering nothing where the change reaches no
// picture's bytes), and a second update renders nothing.
void expect_changes_updated(const UpdateMode& mode) {
  const struct {
    const char* what;
    void (*change)(const std::vector<std::string>& update);
    std::vector<std::string> options;  // given to the update and the clean run
    Renders renders;
  } kChanges[] = {
      {"a layer's bytes", layer_bytes_change, {}, Renders::something},
      {"a hot-spot", hot_spot_change, {}, Renders::something},
      {"a deleted picture with a fallback", fallback_found, {}, Renders::something},
      {"a touch", touch, {}, Renders::nothing},
      {"a same-tick edit", same_tick_edit, {}, Renders::something},
      {"an unrelated document edit", document_edit, {}, Renders::nothing},
      {"an option flipped", no_change, {"--straight-alpha"}, Renders::something},
      {"an option that reaches no picture's bytes",
       no_change,
       {"--png-level=small"},
       Renders::nothing},
      {"a plain run with another option in between", plain_run_between, {}, Renders::something},
      {"records lost to a kill, then a fallback", records_lost, {}, Renders::something},
      {"a killed run", killed_update, {}, Renders::either},
  };
  for (const char* jobs : {"1", "8"}) {
    for (const auto& c : kChanges) {
      SCOPED_TRACE(std::string(c.what) + " at -j " + jobs);
      ScratchFolder folder;
      write_table_set();
      for (std::vector<std::string> first : mode.first) {
        first.insert(first.end(), {"-j", jobs});
        ASSERT_EQ(run(first).status, 0);
      }
      std::vector<std::string> clean = mode.options;
      clean.insert(clean.end(), c.options.begin(), c.options.end());
      clean.insert(clean.end(), {"-j", jobs});
      std::vector<std::string> update = clean;
      update.push_back("-u");
      const auto before = picture_stamps();
      c.change(update);
      const ProcessResult updated = run(update);
      EXPECT_EQ(updated.status, 0);
      EXPECT_EQ(updated.err, "");
      if (c.renders != Renders::either) {
        EXPECT_EQ(picture_stamps() != before, c.renders == Renders::something);
      }
      const std::map<std::string, std::string> after_update = compared_folder();
      const auto stamps = picture_stamps();
      const ProcessResult again = run(update);
      EXPECT_EQ(again.err, "");
      EXPECT_EQ(picture_stamps(), stamps) << "the second update rendered again";
      fs::rename("merged", "merged.updated");
      ASSERT_EQ(run(clean).status, 0);
      EXPECT_EQ(compared_folder(), after_update);
    }
  }
}

TEST(UpdateTableTest, UpdateAlone) {
  expect_changes_updated({{{"-u"}}, {}});
}

TEST(UpdateTableTest, PoseCanvas) {
  expect_changes_updated({{{"-u", "--canvas=pose"}}, {"--canvas=pose"}});
}

TEST(UpdateTableTest, TrimManifestAndAtlas) {
  expect_changes_updated(
      {{{"-u", "--trim", "--manifest", "--atlas"}}, {"--trim", "--manifest", "--atlas"}});
}

TEST(UpdateTableTest, ShardsThenAtlasUpdate) {
  expect_changes_updated({{{"--shard=1/2"}, {"--shard=2/2"}}, {"--atlas"}});
}

// Updates killed at seeded moments, by SIGKILL and by SIGTERM, each with the veil's coming or
// going to render (when it goes, the picture search finds the older veil.bmp, which times alone
// cannot tell): an update after each leaves merged/ as a clean run leaves it.
TEST(UpdateTableTest, AnUpdateAfterAKilledRunEqualsACleanRun) {
  const std::vector<std::string> options = {"--manifest", "--atlas", "--canvas=pose"};
  ScratchFolder folder;
  write_table_set();
  fs::copy_file("veil.png", "veil.png.kept");
  std::map<std::string, std::string> clean[2];  // with the veil, and without
  for (int without : {0, 1}) {
    if (without)
      fs::remove("veil.png");
    ASSERT_EQ(run(options).status, 0);
    clean[without] = compared_folder();
    fs::remove_all("merged");
  }
  // The veil back as it was, with its times.
  const auto put_veil_back = [] {
    fs::copy_file("veil.png.kept", "veil.png", fs::copy_options::overwrite_existing);
    fs::last_write_time("veil.png", fs::last_write_time("veil.png.kept"));
  };
  put_veil_back();
  std::mt19937 seeded(36);
  int cycle = 0;
  for (int signal : {SIGKILL, SIGTERM}) {
    for (int i = 0; i < 20; ++i, ++cycle) {
      const auto delay = std::chrono::microseconds(seeded() % 80000);
      SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + " after " +
                   std::to_string(delay.count()) + " us");
      // The killed run has the veil's change to render; the update after it finishes the work.
      const int without = cycle % 2;
      if (without)
        fs::remove("veil.png");
      else
        put_veil_back();
      std::vector<std::string> killed = options;
      killed.insert(killed.end(), {"-u", "-j", "8"});
      run_killed(killed, signal, delay);
      std::vector<std::string> update = options;
      update.push_back("-u");
      const ProcessResult updated = run(update);
      EXPECT_EQ(updated.status, 0);
      EXPECT_EQ(updated.err, "");
      EXPECT_EQ(compared_folder(), clean[without]);
    }
  }
}

// A record that cannot be appended (the log's name holds a folder) fails the run at the
// picture it belongs to, with a line naming the log, at any number of workers; the picture is
// in place, and the next update renders it again.
TEST(UpdateTest, ARecordThatCannotBeAppendedFailsTheRunAtItsPicture) {
  ScratchFolder folder;
  write_table_set();
  fs::create_directories("merged/.laminor-log/held");
  const std::string warning =
      "merged/.laminor-log: warning: not a build log of at most 1 GiB; not used\n";
  const std::string failure = "Could not write merged/.laminor-log (Is a directory)\n";
  const ProcessResult one = run({"-u", "-j", "1"});
  EXPECT_EQ(one.status, 255);
  EXPECT_EQ(one.err, warning + failure +
                         "laminor: warning: Could not open merged/.laminor-log (Is a directory); "
                         "the build log is not written\n");
  EXPECT_EQ(written_pictures().size(), 1u);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-k -j ") + jobs);
    const ProcessResult kept = run({"-u", "-k", "-j", jobs});
    EXPECT_EQ(kept.status, 255);
    EXPECT_EQ(kept.err, warning + failure + failure + failure +
                            "laminor: warning: Could not open merged/.laminor-log (Is a "
                            "directory); the build log is not written\n"
                            "laminor: 3 of 3 pictures failed\n");
    EXPECT_EQ(written_pictures().size(), 3u);
  }
}

}  // namespace
