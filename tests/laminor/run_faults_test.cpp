// laminor under faults, with many workers and on one thread: a full disk, a layer that links to
// a composite of the same run, memory that runs out, a limit on threads, and temporary files
// that a killed run left behind. Runs with workers must end as runs in walk order end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"
#include "laminor/small_disk.h"

namespace {

namespace fs = std::filesystem;

struct FaultRun {
  ProcessResult process;
  std::map<std::string, std::string> merged;
};

void expect_same_run(const FaultRun& reference, const FaultRun& run) {
  EXPECT_EQ(run.process.status, reference.process.status);
  EXPECT_EQ(run.process.out, reference.process.out);
  EXPECT_EQ(run.process.err, reference.process.err);
  EXPECT_EQ(run.merged, reference.merged);
}

// One group of `parts` parts under one pose, with `defaults` drawn over each; part ids from 0.
std::string definition(const std::vector<std::string>& part_sources,
                       const std::vector<std::string>& defaults = {}) {
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
      "class=\"ポーズ\" id=\"1\">";
  for (size_t i = 0; i < defaults.size(); ++i) {
    xml += "<meta default=\"d" + std::to_string(i) + "\"><meta id=\"d" + std::to_string(i) +
           "\" src=\"" + defaults[i] + "\"/></meta>";
  }
  xml += "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
  for (size_t i = 0; i < part_sources.size(); ++i)
    xml += "<meta id=\"" + std::to_string(i) + "\" src=\"" + part_sources[i] + "\"/>";
  return xml + "</meta></meta></meta></meta></meta></meta></root>";
}

// 30 parts of 100 KiB each, in a layer set (no warnings), written onto a 2 MiB disk mounted
// on merged/ for each run.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> parts;
    for (int i = 0; i < 30; ++i) {
      const std::string stem = "p" + std::to_string(i);
      ::write_file(stem + ".bmp", bmp_file(large_pixels(static_cast<uint8_t>(i)), 4));
      ::write_file(stem + "+description.txt", hot_spot(0, 0));
      parts.push_back(stem + ".png");
    }
    ::write_file("define.xml", definition(parts));
    std::string layers = "<root><layerset>";
    for (const std::string& part : parts)
      layers += "<layer src=\"" + part + "\"/>";
    ::write_file("layers.xml", layers + "</layerset></root>");
  }

  FaultRun run(const std::vector<std::string>& options) {
    FaultRun result;
    SmallDisk disk("merged", "2m");
    if (!disk.mounted()) {
      ADD_FAILURE() << "could not mount a tmpfs on merged/: " << disk.error();
      return result;
    }
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    result.process = run_process(LAMINOR_PATH, arguments);
    result.merged = folder_snapshot("merged");
    return result;
  }

  ScratchFolder folder_;
};

// The disk fills up part of the way through; the run with workers writes what the run in walk
// order writes and fails where it fails, and with --keep-going goes on the same way.
TEST_F(FullDiskTest, WorkersStopWhereTheRunInWalkOrderStops) {
  if (!small_disks_available())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  const FaultRun reference = run({"-j", "1"});
  EXPECT_EQ(reference.process.status, 255);
  EXPECT_TRUE(reference.process.err.starts_with("Could not write merged/A+L+1+u+h+g+"))
      << reference.process.err;
  EXPECT_TRUE(reference.process.err.ends_with(".bmp (No space left on device)\n"));
  // 2 MiB hold 19 or 20 of the pictures, and nothing else is left there.
  EXPECT_GE(reference.merged.size(), 19u);
  EXPECT_LE(reference.merged.size(), 20u);
  for (const char* jobs : {"2", "16", "64"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    expect_same_run(reference, run({"-j", jobs}));
  }
  expect_same_run(reference, run({}));

  const FaultRun kept = run({"-k", "-j", "1"});
  EXPECT_EQ(kept.process.status, 255);
  EXPECT_EQ(kept.merged, reference.merged);
  EXPECT_TRUE(kept.process.err.ends_with(" of 30 pictures failed\n")) << kept.process.err;
  for (const char* jobs : {"2", "16"}) {
    SCOPED_TRACE(std::string("-k -j ") + jobs);
    expect_same_run(kept, run({"-k", "-j", jobs}));
  }
}

// A layer that is a link to a composite that the run writes earlier is read once that
// `count` parts p0.bmp… of `side` x `side` pixels of one colour each (blue `blue_step` x i),
// the i-th with its hot-spot at (i, `hot_y_step` x i), each a combination of its own, and a
// layer list that holds p0 alone.
void write_large_parts(int count, uint32_t side, int blue_step, int hot_y_step) {
  std::vector<std::string> parts;
  for (int i = 0; i < count; ++i) {
    const std::string stem = "p" + std::to_string(i);
    const std::vector<std::vector<Pixel>> rows(
        side, std::vector<Pixel>(side, Pixel{uint8_t(i * blue_step), 90, 30, 255}));
    ::write_file(stem + ".bmp", bmp_file(rows, 4));
    ::write_file(stem + "+description.txt", hot_spot(i, hot_y_step * i));
    parts.push_back(stem + ".png");
  }
  ::write_file("define.xml", definition(parts));
  ::write_file("layers.xml",
               std::string("<root><layerset><layer src=\"p0.png\"/></layerset></root>"));
}

// A memory cgroup of its own below this process's, limited to `bytes`, that a child can be put
// in; none (an empty path, with the reason) where the machine gives this user none to make.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(uint64_t bytes) {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    while (std::getline(membership, line)) {
      // cgroup v1's memory hierarchy ("4:memory:/a/b"); cgroup v2's single one ("0::/a/b").
      std::string base, limit_file;
      if (line.find(":memory:") != std::string::npos) {
        base = "/sys/fs/cgroup/memory", limit_file = "memory.limit_in_bytes";
      } else if (line.starts_with("0::")) {
        base = "/sys/fs/cgroup", limit_file = "memory.max";
      } else {
        continue;
      }
      const std::string group = base + line.substr(line.find(':', line.find(':') + 1) + 1);
      const std::string made = group + "/laminor-test-" + std::to_string(getpid());
      if (mkdir(made.c_str(), 0755) != 0)
        continue;
      std::ofstream(made + "/" + limit_file) << bytes;
      std::ifstream written(made + "/" + limit_file);
      uint64_t read = 0;
      if (written >> read && read == bytes) {
        path_ = made;
        return;
      }
      rmdir(made.c_str());
    }
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  ~MemoryCgroup() {
    if (!path_.empty())
      rmdir(path_.c_str());
  }

  // The group's folder; empty when none could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// composite is in place, fresh or over an older one, however many workers there are.
TEST(RunFaultsTest, LayerLinkedToAnEarlierCompositeIsReadOnceItIsWritten) {
  ScratchFolder folder;
  fs::create_directories("set/layers");
  fs::current_path("set");
  ::write_file("layers/part.bmp", bmp_file({{{0, 0, 200, 255}, {0, 200, 0, 128}}}, 4));
  ::write_file("layers/part+description.txt", hot_spot(0, 0));
  ::write_file("layers/dot.bmp", bmp_file({{{100, 0, 0, 255}}}, 4));
  ::write_file("layers/dot+description.txt", hot_spot(-1, 1));
  // The link is found by the variant search for "layers/link.png".
  fs::create_symlink("../merged/A+L+1+u+h+g+0.bmp", "layers/link.bmp");
  ::write_file("layers/link+description.txt", hot_spot(1, 0));
  std::vector<std::string> parts = {"layers/part.png"};
  for (int i = 0; i < 14; ++i)
    parts.push_back("layers/link.png");
  ::write_file("define.xml", definition(parts, {"layers/dot.png"}));
  ::write_file("layers.xml", std::string("<root><layerset><layer src=\"layers/part.png\"/><layer "
                                         "src=\"layers/link.png\"/><layer src=\"layers/dot.png\" "
                                         "z=\"1\"/></layerset></root>"));
  auto run = [](std::vector<std::string> options, bool older) {
    fs::remove_all("merged");
    if (older) {
      // A composite of an earlier run, with other pixels.
      fs::create_directory("merged");
      ::write_file("merged/A+L+1+u+h+g+0.bmp", bmp_file({{{9, 9, 9, 255}}}, 4));
    }
    FaultRun result;
    options.insert(options.end(), {"define.xml", "layers.xml"});
    result.process = run_process(LAMINOR_PATH, options);
    result.merged = folder_snapshot("merged");
    return result;
  };
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older composite" : "fresh");
    const FaultRun reference = run({"-j", "1"}, older);
    ASSERT_EQ(reference.process.status, 0) << reference.process.err;
    ASSERT_EQ(reference.merged.size(), 15u);
    for (int attempt = 0; attempt < 10; ++attempt)
      expect_same_run(reference, run({"-j", "15"}, older));
    expect_same_run(reference, run({}, older));
  }
}

// Memory that runs out in a worker ends the run through the crash report, after the lines that
// the combination collected before: here the layer-set warning.
TEST(RunFaultsTest, LinesOfACombinationComeBeforeTheCrashReport) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address sanitizer's allocation limit to run out of memory";
#endif
  ScratchFolder folder;
  write_part_and_far_layer();
  ::write_file("lost.bmp", bmp_file({{{0, 0, 200, 255}}}, 4));
  ::write_file("lost+description.txt", hot_spot(0, 0));
  // No layer set holds the part "lost.png": its warning comes before the far layer is drawn.
  ::write_file("define.xml", definition({"lost.png", "part.png"}, {"far.png"}));
  ::write_file("layers.xml", std::string("<root><layerset><layer src=\"part.png\"/><layer "
                                         "src=\"far.png\"/></layerset></root>"));
  setenv("ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=200:detect_leaks=0",
         1);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all("merged");
    const ProcessResult run = run_process(LAMINOR_PATH, {"-j", jobs, "define.xml", "layers.xml"});
    EXPECT_EQ(run.status, 254);
    const size_t warning = run.err.find(
        "merged/A+L+1+u+h+g+0.bmp: warning: layer set not found, layer order may be "
        "wrong.\n");
    const size_t crash = run.err.find("Unhandled exception 0xE06D7363 at 0x");
    EXPECT_NE(warning, std::string::npos) << run.err;
    EXPECT_NE(crash, std::string::npos) << run.err;
    EXPECT_LT(warning, crash) << run.err;
  }
  unsetenv("ASAN_OPTIONS");
}

// What this process's hidden temporary names say of it, read here from the kernel: the host
// name, the first eight hex digits of the boot id and the PID namespace's inode.
struct Identity {
  std::string host, boot, pid_namespace;
};

Identity this_identity() {
  Identity identity;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  identity.host = host;
  identity.boot = file_text("/proc/sys/kernel/random/boot_id").substr(0, 8);
  struct stat info;
  stat("/proc/self/ns/pid", &info);
  identity.pid_namespace = std::to_string(info.st_ino);
  return identity;
}

std::string leftover_name(long pid, const std::string& boot, const std::string& pid_namespace,
                          const std::string& host) {
  return ".partial-" + std::to_string(pid) + "-7-" + boot + "-" + pid_namespace + "-" + host +
         ".tmp";
}

// A process id that no process holds now: a child's that has been waited for.
long gone_pid() {
  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Complete hidden files that a killed run left in merged/ are removed by the next run when they
// are this host's and their process is gone; another host's, another PID namespace's, a live
// process's and names of any other shape stay.
TEST(RunFaultsTest, LeftoversOfADeadRunOnThisHostAreRemoved) {
  ScratchFolder folder;
  ::write_file("part.bmp", bmp_file({{{0, 0, 200, 255}}}, 4));
  ::write_file("part+description.txt", hot_spot(0, 0));
  ::write_file("define.xml", definition({"part.png"}));
  ::write_file("layers.xml",
               std::string("<root><layerset><layer src=\"part.png\"/></layerset></root>"));
  const Identity self = this_identity();
  const long dead = gone_pid();
  const std::string other_boot = self.boot == "00000001" ? "00000002" : "00000001";
  const std::string other_namespace = std::to_string(std::stoull(self.pid_namespace) + 1);
  struct Leftover {
    std::string name;
    bool removed;
  };
  const Leftover kLeftovers[] = {
      {leftover_name(dead, self.boot, self.pid_namespace, self.host), true},     // Process gone.
      {leftover_name(dead, other_boot, self.pid_namespace, self.host), true},    // Earlier boot.
      {leftover_name(dead, other_boot, other_namespace, self.host), true},       // Earlier boot.
      {leftover_name(dead, self.boot, self.pid_namespace, "elsewhere"), false},  // Other host.
      {leftover_name(dead, self.boot, other_namespace, self.host), false},       // Other namespace.
      {leftover_name(getpid(), self.boot, self.pid_namespace, self.host), false},  // Alive.
      {".partial-" + std::to_string(dead) + "-3.tmp", false},  // Says nothing of its host.
      {"notes.txt", false},                                    // Not a temporary file.
  };
  fs::create_directory("merged");
  auto check_run = [&kLeftovers](const std::vector<std::string>& arguments) {
    for (const Leftover& leftover : kLeftovers)
      ::write_file("merged/" + leftover.name, std::string("complete picture"));
    const ProcessResult run = run_process(LAMINOR_PATH, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::exists("merged/A+L+1+u+h+g+0.bmp"));
    for (const Leftover& leftover : kLeftovers)
      EXPECT_EQ(fs::exists("merged/" + leftover.name), !leftover.removed) << leftover.name;
  };
  check_run({"define.xml", "layers.xml"});
  // An update that puts nothing in place (its build log written by the update before) removes
  // them too.
  ASSERT_EQ(run_process(LAMINOR_PATH, {"-u", "define.xml", "layers.xml"}).status, 0);
  SCOPED_TRACE("an update with nothing to do");
  check_run({"-u", "define.xml", "layers.xml"});
}

// Peak memory stays within what the budgets promise at any number of workers: composites of
// about 16 MiB under a canvas budget of 64 MiB, measured by GNU time's largest resident set under
// an address-space limit. (Each worker's thread kept its last pictures and canvases resident
// in its arena, freed but not given back: 8 workers held several times the bound.)
TEST(RunFaultsTest, PeakMemoryStaysWithinTheBudgetsAtAnyJobs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine and shadow it";
#endif
  ScratchFolder folder;
  write_large_parts(8, 2000, 20, 1);
  for (int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    fs::remove_all("merged");
    const std::string command = "/usr/bin/time -f %M -o rss prlimit --as=2147483648 " +
                                std::string(LAMINOR_PATH) + " -j " + std::to_string(jobs) +
                                " --cache-size=8 --canvas-memory=64 --format=png define.xml "
                                "layers.xml >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const int64_t kib = std::stoll(file_text("rss"));
    EXPECT_LE(kib, (8 + 64 + 64 + jobs) * 1024) << kib / 1024 << " MiB";
  }
}

// Under a limit on address space a run with workers writes what the run on one thread writes:
// the budget takes the room the limit leaves, and the workers' threads take no arena of their
// own. (Six workers reserved 64 MiB of address space each for their arenas, so that the run
// ended in the crash report having written nothing, where one job wrote every picture.)
// In a memory cgroup that holds the budgets' bound but not what every worker would hold at once
// (sheets of 16 MiB composites), a run with many workers writes what the run of one job writes,
// instead of being killed by the cgroup's out-of-memory killer.
TEST(RunFaultsTest, ACgroupMemoryLimitGivesTheRunOfOneJob) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow and quarantine take more than the group holds";
#endif
  const MemoryCgroup group(uint64_t{220} << 20);
  if (group.path().empty())
    GTEST_SKIP() << "no memory cgroup can be made below this process's";
  ScratchFolder folder;
  write_large_parts(12, 2048, 20, 0);
  auto in_group = [&group](const char* jobs) {
    return std::vector<std::string>{"-c",
                                    "echo $$ > \"$0\"/cgroup.procs && shift && exec \"$@\"",
                                    group.path(),
                                    "ignored",
                                    LAMINOR_PATH,
                                    "-j",
                                    jobs,
                                    "--atlas",
                                    "--canvas-memory=64",
                                    "--cache-size=8",
                                    "define.xml",
                                    "layers.xml"};
  };
  const ProcessResult reference = run_process("/bin/sh", in_group("1"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::map<std::string, std::string> written = folder_snapshot("merged");
  for (const char* jobs : {"8", "15"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all("merged");
    const ProcessResult run = run_process("/bin/sh", in_group(jobs));
    EXPECT_EQ(run.status, reference.status) << run.err;
    EXPECT_EQ(run.err, reference.err);
    EXPECT_TRUE(folder_snapshot("merged") == written);
  }
}

TEST(RunFaultsTest, AnAddressSpaceLimitGivesTheRunOfOneJob) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit leaves";
#endif
  ScratchFolder folder;
  write_large_parts(6, 2048, 30, 0);
  auto limited = [](const char* jobs) {
    return std::vector<std::string>{"--as=220000000", LAMINOR_PATH, "-j", jobs,
                                    "define.xml",     "layers.xml"};
  };
  const ProcessResult reference = run_process("/usr/bin/prlimit", limited("1"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::map<std::string, std::string> written = folder_snapshot("merged");
  ASSERT_EQ(written.size(), 6u);
  for (const char* jobs : {"6", "15"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all("merged");
    const ProcessResult run = run_process("/usr/bin/prlimit", limited(jobs));
    EXPECT_EQ(run.status, reference.status);
    EXPECT_EQ(run.err, reference.err);
    EXPECT_TRUE(folder_snapshot("merged") == written);
  }
}

// Under a small limit on open files every run ends as it does with one job and no limit: the
// probes of a pose canvas keep no more files open than the descriptors leave them (they kept
// 256), the sheets read frames back and the check reads layers on no more threads than the
// descriptors hold (both failed with "Too many open files").
TEST(RunFaultsTest, SmallDescriptorLimitsGiveTheRunOfOneJob) {
  ScratchFolder folder;
  std::vector<std::string> parts;
  for (int i = 0; i < 240; ++i) {
    const std::string stem = "p" + std::to_string(i);
    // Frames past the sheets' kept bytes, on many sheets drawn at once.
    const uint32_t side = i % 4 == 0 ? 60 : 3;
    const std::vector<std::vector<Pixel>> rows(
        side, std::vector<Pixel>(side, Pixel{uint8_t(i), uint8_t(i * 7), 90, 255}));
    ::write_file(stem + ".bmp", bmp_file(rows, 4));
    ::write_file(stem + "+description.txt", hot_spot(i % 5, i % 3));
    parts.push_back(stem + ".png");
  }
  ::write_file("define.xml", definition(parts));
  ::write_file("layers.xml",
               std::string("<root><layerset><layer src=\"p0.png\"/></layerset></root>"));
  struct Case {
    const char* limit;
    std::vector<std::string> options;
  };
  const Case kCases[] = {
      {"200", {"--canvas=pose"}},
      {"16", {"--atlas=128", "--canvas-memory=1"}},
      {"12", {"--check"}},
  };
  auto arguments = [](const std::vector<std::string>& options, const char* jobs) {
    std::vector<std::string> all = {"-j", jobs};
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), {"define.xml", "layers.xml"});
    return all;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("ulimit -n ") + c.limit + " " + c.options.back());
    fs::remove_all("merged");
    const ProcessResult reference = run_process(LAMINOR_PATH, arguments(c.options, "1"));
    ASSERT_LE(reference.status, 1) << reference.err;
    const std::map<std::string, std::string> written =
        fs::exists("merged") ? folder_snapshot("merged") : std::map<std::string, std::string>{};
    for (const char* jobs : {"1", "3", "16"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      fs::remove_all("merged");
      std::vector<std::string> limited = {
          "-c", std::string("ulimit -n ") + c.limit + " && exec \"$0\" \"$@\"", LAMINOR_PATH};
      const std::vector<std::string> rest = arguments(c.options, jobs);
      limited.insert(limited.end(), rest.begin(), rest.end());
      const ProcessResult run = run_process("/bin/bash", limited);
      EXPECT_EQ(run.status, reference.status);
      EXPECT_EQ(run.out, reference.out);
      EXPECT_EQ(run.err, reference.err);
      const std::map<std::string, std::string> now =
          fs::exists("merged") ? folder_snapshot("merged") : std::map<std::string, std::string>{};
      std::string differ;
      for (const auto& [name, bytes] : written) {
        if (!now.contains(name) || now.at(name) != bytes)
          differ += " " + name;
      }
      EXPECT_TRUE(now == written) << now.size() << " files against " << written.size() << ":"
                                  << differ;
    }
  }
}

// Under a limit on processes that leaves no room for another thread, a run with workers renders
// on the main thread and ends as a run on one thread does; on a terminal it says so once.
// Limits on processes do not bind root: the run is made as the unprivileged user nobody, with
// copies of laminor and the test locales that nobody can reach wherever the build folder lies.
TEST(RunFaultsTest, RunWithNoRoomForThreadsRendersOnTheMainThread) {
  if (geteuid() != 0) {
    if (getenv("CI") != nullptr)
      ADD_FAILURE() << "running as another user needs root";
    GTEST_SKIP() << "running as another user needs root";
  }
  const SharedFolder shared;
  const std::string laminor = shared.copy(LAMINOR_PATH);
  const std::string locales = shared.copy(TEST_LOCALE_DIR);
  ScratchFolder folder;
  fs::permissions(folder.path(), fs::perms::all);
  std::vector<std::string> parts;
  for (int i = 0; i < 12; ++i)
    parts.push_back(i % 3 == 0 ? "veil.png" : "part.png");
  // Two pictures wider than the sheets, each on a sheet of its own of more than one band, and
  // past the frames the sheets keep, so read back.
  for (const char* big : {"big1", "big2"}) {
    parts.push_back(std::string(big) + ".png");
    const std::vector<std::vector<Pixel>> rows(
        600, std::vector<Pixel>(600, Pixel{uint8_t(big[3] * 40), 90, 20, 255}));
    ::write_file(std::string(big) + ".bmp", bmp_file(rows, 4));
    ::write_file(std::string(big) + "+description.txt", hot_spot(0, 0));
  }
  ::write_file("part.bmp", bmp_file({{{0, 0, 200, 255}, {10, 20, 30, 128}}}, 4));
  ::write_file("part+description.txt", hot_spot(0, 0));
  ::write_file("veil.bmp", bmp_file({{{10, 10, 10, 128}}}, 4));
  ::write_file("veil+description.txt", hot_spot(1, 0));
  ::write_file("define.xml", definition(parts, {"veil.png"}));
  ::write_file("layers.xml",
               std::string("<root><layerset><layer src=\"part.png\"/></layerset></root>"));
  fs::create_directory("merged");
  fs::permissions("merged", fs::perms::all);
  // As nobody, with room for no process beyond the one that is running.
  auto limited = [&](const std::string& limit, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--reuid=nobody",
                                          "--regid=nogroup",
                                          "--clear-groups",
                                          "/usr/bin/env",
                                          "LOCPATH=" + locales,
                                          "/bin/bash",
                                          "-c",
                                          "ulimit -u " + limit + " && exec \"$0\" \"$@\"",
                                          laminor};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    return arguments;
  };
  // The sanitizer's leak check needs a thread of its own at exit.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // A plain run, the sheets (their drawing, the band encoder's helpers, the read-back of frames
  // past a tiny canvas budget) and the check each end as they do on one thread. (The sheets and
  // the check ended in the crash report.)
  const std::vector<std::vector<std::string>> kRuns = {
      {}, {"--format=png", "--atlas=64", "--canvas-memory=1"}, {"--check"}};
  for (const std::vector<std::string>& run_options : kRuns) {
    SCOPED_TRACE(run_options.empty() ? std::string("plain") : run_options.back());
    fs::remove_all("merged/");
    fs::create_directory("merged");
    fs::permissions("merged", fs::perms::all);
    std::vector<std::string> reference_arguments = {"-j", "1"};
    reference_arguments.insert(reference_arguments.end(), run_options.begin(), run_options.end());
    reference_arguments.insert(reference_arguments.end(), {"define.xml", "layers.xml"});
    const ProcessResult reference = run_process(LAMINOR_PATH, reference_arguments);
    // The check finds the layers missing from the layer list: status 1.
    ASSERT_EQ(reference.status, run_options == kRuns.back() ? 1 : 0) << reference.err;
    const std::map<std::string, std::string> written = folder_snapshot("merged");
    if (run_options.empty()) {
      ASSERT_EQ(written.size(), 14u);
    }
    for (const char* jobs : {"8", "0"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      fs::remove_all("merged/");
      fs::create_directory("merged");
      fs::permissions("merged", fs::perms::all);
      std::vector<std::string> options = std::string(jobs) == "0"
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{"-j", jobs};
      options.insert(options.end(), run_options.begin(), run_options.end());
      const ProcessResult run = run_process("/usr/bin/setpriv", limited("1", options));
      EXPECT_EQ(run.status, reference.status);
      EXPECT_EQ(run.out, reference.out);
      EXPECT_EQ(run.err, reference.err);
      EXPECT_EQ(folder_snapshot("merged"), written);
    }
  }
  int status = -1;
  const std::string terminal =
      run_on_terminal("/usr/bin/setpriv", limited("1", {"-j", "8"}), &status);
  EXPECT_EQ(status, 0) << terminal;
  const std::string hint =
      "laminor: the system allows 0 of 8 worker threads; rendering with the main thread";
  const size_t at = terminal.find(hint);
  EXPECT_NE(at, std::string::npos) << terminal;
  EXPECT_EQ(terminal.find(hint, at + 1), std::string::npos) << terminal;
  unsetenv("ASAN_OPTIONS");
}

}  // namespace
