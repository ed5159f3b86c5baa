// The outputs of a run (the page, the manifest, the sheets, the build log) under faults: a full
// disk, a folder swapped for a link to another file system while the run goes on, a read-only
// folder. With workers a run leaves what a run in walk order leaves, and says the same.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process_runner.h"
#include "laminor/layer_fixture.h"
#include "laminor/small_disk.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// `poses` poses of `parts` parts each (every part a picture of its own), all in one layer set.
void write_set(int poses, int parts) {
  std::string xml = "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">";
  std::string layers = "<root><layerset>";
  for (int pose = 0; pose < poses; ++pose) {
    xml += "<meta class=\"ポーズ\" id=\"" + std::to_string(pose) +
           "\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
    for (int part = 0; part < parts; ++part) {
      const std::string stem = "p" + std::to_string(pose) + "-" + std::to_string(part);
      ::write_file(stem + ".bmp",
                   bmp_file(large_pixels(static_cast<uint8_t>(pose * 16 + part)), 4));
      ::write_file(stem + "+description.txt", hot_spot(part, pose));
      xml += "<meta id=\"" + std::to_string(part) + "\" src=\"" + stem + ".png\"/>";
      layers += "<layer src=\"" + stem + ".png\"/>";
    }
    xml += "</meta></meta></meta></meta>";
  }
  ::write_file("define.xml", xml + "</meta></meta></root>");
  ::write_file("layers.xml", layers + "</layerset></root>");
}

std::vector<std::string> with_documents(std::vector<std::string> options) {
  options.insert(options.end(), {"define.xml", "layers.xml"});
  return options;
}

// A folder as runs are compared: build logs only by name (their records hold times) and
// manifests without their entries' stamps (times and inodes).
std::map<std::string, std::string> compared(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (auto& [name, bytes] : folder_snapshot(folder)) {
    if (name.find(".laminor-log") != std::string::npos) {
      entries[name] = "a build log";
      continue;
    }
    entries[name] = name.find("manifest") != std::string::npos ? without_stamps(bytes) : bytes;
  }
  return entries;
}

struct FaultRun {
  ProcessResult process;
  std::map<std::string, std::string> merged;
};

// The names of the entries that differ between two folders (or are in one only).
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    if (!b.count(name) || b.at(name) != bytes)
      names.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name))
      names.push_back(name);
  }
  return names;
}

void expect_same_run(const FaultRun& reference, const FaultRun& run) {
  EXPECT_EQ(run.process.status, reference.process.status);
  EXPECT_EQ(run.process.out, reference.process.out);
  EXPECT_EQ(run.process.err, reference.process.err);
  EXPECT_EQ(differing(run.merged, reference.merged), std::vector<std::string>{});
}

// A run on a disk of `size` mounted on merged/ for it alone.
FaultRun run_on_small_disk(const std::vector<std::string>& options, const char* size) {
  FaultRun result;
  SmallDisk disk("merged", size);
  if (!disk.mounted()) {
    ADD_FAILURE() << "could not mount a tmpfs on merged/: " << disk.error();
    return result;
  }
  result.process = run_process(LAMINOR_PATH, with_documents(options));
  result.merged = compared("merged");
  return result;
}

// The disk fills up part of the way through, at a picture, a sheet, a thumbnail, the page, the
// manifest or a record of the build log: the run with workers writes what the run in walk order
// writes and fails where it fails, with the same line.
TEST(RunOutputFaultsTest, AFullDiskEndsEveryOutputWhereTheRunInWalkOrderEnds) {
  if (!small_disks_available())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchFolder folder;
  write_set(5, 6);
  const std::vector<std::vector<std::string>> kOptions = {
      {"--gallery"},
      {"--atlas"},
      {"--atlas", "--gallery", "--manifest"},
      {"-u"},
      {"-u", "--manifest", "--atlas"},
      {"--format=png", "--png-level=small", "--atlas", "--gallery"},
  };
  for (const std::vector<std::string>& options : kOptions) {
    for (const char* size : {"1m", "2m", "2300k"}) {
      SCOPED_TRACE(testing::PrintToString(options) + " on " + size);
      std::vector<std::string> one = options;
      one.insert(one.end(), {"-j", "1"});
      const FaultRun reference = run_on_small_disk(one, size);
      for (const char* jobs : {"4", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::string> many = options;
        many.insert(many.end(), {"-j", jobs});
        expect_same_run(reference, run_on_small_disk(many, size));
      }
      std::vector<std::string> kept_one = options, kept_many = options;
      kept_one.insert(kept_one.end(), {"-k", "-j", "1"});
      kept_many.insert(kept_many.end(), {"-k", "-j", "8"});
      SCOPED_TRACE("-k");
      expect_same_run(run_on_small_disk(kept_one, size), run_on_small_disk(kept_many, size));
    }
  }
}

// Starts laminor in the background with its streams in files; its process id.
pid_t start(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {LAMINOR_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, LAMINOR_PATH, &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// merged/ is renamed and replaced by a link to a folder on another file system once the run has
// put its first picture in place: every picture, page and manifest still goes into the folder
// the run started with, at any number of workers.
TEST(RunOutputFaultsTest, AFolderSwappedMidRunChangesNothing) {
  if (!small_disks_available())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchFolder folder;
  write_set(4, 50);
  std::optional<std::map<std::string, std::string>> reference;
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all("merged");
    fs::remove_all("first");
    SmallDisk other("other", "64m");
    ASSERT_TRUE(other.mounted()) << other.error();
    const pid_t pid = start(with_documents({"-j", jobs, "--gallery", "--manifest"}));
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists("merged/A+L+0+u+h+g+0.bmp") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    fs::rename("merged", "first");
    fs::create_directory_symlink("other", "merged");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text("err.txt");
    EXPECT_EQ(file_text("err.txt"), "");
    EXPECT_TRUE(fs::is_empty("other")) << "the run wrote into the folder put in its place";
    const std::map<std::string, std::string> written = compared("first");
    EXPECT_EQ(written.count("A+L+3+u+h+g+49.bmp"), 1u);
    EXPECT_EQ(written.count("index.html"), 1u);
    EXPECT_EQ(written.count("manifest.json"), 1u);
    if (!reference)
      reference = written;
    else
      EXPECT_EQ(differing(written, *reference), std::vector<std::string>{});
    fs::remove("merged");
  }
}

// On a read-only output folder an update that changes nothing succeeds, every output left as it
// is; one that must write says which file it cannot write and why, as the run in walk order does.
TEST(RunOutputFaultsTest, AnUpdateThatChangesNothingSucceedsOnAReadOnlyFolder) {
  if (!small_disks_available())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchFolder folder;
  write_set(2, 3);
  const std::vector<std::string> options = {"-u", "--gallery", "--manifest", "--atlas",
                                            "--format=png"};
  SmallDisk disk("merged", "16m");
  ASSERT_TRUE(disk.mounted()) << disk.error();
  ASSERT_EQ(run_process(LAMINOR_PATH, with_documents(options)).status, 0);
  const std::map<std::string, std::string> before = folder_snapshot("merged");
  ASSERT_EQ(
      mount(nullptr, fs::absolute("merged").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    std::vector<std::string> again = options;
    again.insert(again.end(), {"-j", jobs});
    const ProcessResult result = run_process(LAMINOR_PATH, with_documents(again));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(differing(folder_snapshot("merged"), before), std::vector<std::string>{});
  }
  // A layer painted again: its picture must be written, and cannot be.
  ::write_file("p1-2.bmp", bmp_file(large_pixels(200), 4));
  std::optional<ProcessResult> reference;
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    std::vector<std::string> again = options;
    again.insert(again.end(), {"-j", jobs});
    const ProcessResult result = run_process(LAMINOR_PATH, with_documents(again));
    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.err.find("merged/A+L+1+u+h+g+2.png (Read-only file system)"),
              std::string::npos)
        << result.err;
    if (!reference)
      reference = result;
    else
      EXPECT_EQ(result.err, reference->err);
    EXPECT_EQ(differing(folder_snapshot("merged"), before), std::vector<std::string>{});
  }
}

}  // namespace
