#include "laminor/run/machine_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "common/temp_folder.h"

namespace {

// A fake machine: /proc/self/cgroup and the files under /sys/fs/cgroup that a case names.
struct FakeMachine {
  const char* what;
  std::string cgroup;                        // the text of proc/self/cgroup
  std::map<std::string, std::string> files;  // path below sys/fs/cgroup -> text
  std::optional<uint64_t> limit;
};

constexpr char kV1NoLimit[] = "9223372036854771712\n";  // what version 1 reads for none

const FakeMachine kMachines[] = {
    {"version 2: the smallest along the path, a parent's below the group's own",
     "0::/a/b\n",
     {{"a/b/memory.max", "max\n"}, {"a/memory.max", "2147483648\n"}, {"memory.max", "max\n"}},
     2147483648},
    {"version 2: the group's own limit under a larger parent's",
     "0::/a/b\n",
     {{"a/b/memory.max", "1073741824\n"}, {"a/memory.max", "2147483648\n"}},
     1073741824},
    {"version 2: no group sets one", "0::/a\n", {{"a/memory.max", "max\n"}}, std::nullopt},
    {"version 1: no limit reads as a huge number",
     "4:memory:/job/x\n0::/\n",
     {{"memory/job/x/memory.limit_in_bytes", kV1NoLimit},
      {"memory/job/memory.limit_in_bytes", kV1NoLimit},
      {"memory/memory.limit_in_bytes", kV1NoLimit}},
     9223372036854771712u},
    {"version 1: a parent's limit, the memory controller listed with others",
     "7:cpu,cpuacct:/job\n4:blkio,memory:/job/x\n0::/\n",
     {{"memory/job/x/memory.limit_in_bytes", kV1NoLimit},
      {"memory/job/memory.limit_in_bytes", "536870912\n"}},
     536870912},
    {"hybrid: version 1's memory limit and version 2's, the smaller taken",
     "4:memory:/s\n0::/s\n",
     {{"memory/s/memory.limit_in_bytes", "3000000000\n"}, {"unified/s/memory.max", "2000000000\n"}},
     2000000000},
    {"a group folder that is missing (another namespace's path) is passed over",
     "4:memory:/gone/away\n",
     {{"memory/memory.limit_in_bytes", "4096000\n"}},
     4096000},
    {"garbage and zero are not limits",
     "0::/a\n",
     {{"a/memory.max", "lots\n"}, {"memory.max", "0\n"}},
     std::nullopt},
    {"no cgroup membership file", "", {}, std::nullopt},
};

TEST(MachineLimitsTest, TheCgroupMemoryLimitIsTheSmallestAlongTheWholePath) {
  for (const FakeMachine& machine : kMachines) {
    SCOPED_TRACE(machine.what);
    TempFolder root;
    if (!machine.cgroup.empty()) {
      std::filesystem::create_directories(root.path() + "/proc/self");
      std::ofstream(root.path() + "/proc/self/cgroup") << machine.cgroup;
    }
    for (const auto& [path, text] : machine.files) {
      const std::filesystem::path file = root.path() + "/sys/fs/cgroup/" + path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    EXPECT_EQ(cgroup_memory_limit(root.path()), machine.limit);
  }
}

TEST(MachineLimitsTest, TheUsableMemoryIsPositiveAndNoMoreThanThePhysical) {
  const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  EXPECT_GT(usable_memory(), 0u);
  EXPECT_LE(usable_memory(), physical);
}

// Under a limit on its address space the process may use no more than the room the limit leaves
// beside what it maps already, as under a cgroup's limit; the room is measured in a child, which
// lowers its own soft limit. (The limit was not read: a run under `prlimit --as` planned with the
// machine's memory and ran out of address space with workers.)
TEST(MachineLimitsTest, TheAddressSpaceLimitBoundsTheUsableMemory) {
  constexpr uint64_t kRoom = uint64_t{384} << 20;
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    unsigned long long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%llu", &pages) != 1)
      _exit(2);
    fclose(statm);
    const rlim_t mapped = rlim_t{pages} * sysconf(_SC_PAGE_SIZE);
    const rlimit limit = {mapped + kRoom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(3);
    const std::optional<uint64_t> room = address_space_room();
    const uint64_t values[2] = {room ? *room : 0, usable_memory()};
    _exit(write(answer[1], values, sizeof values) == sizeof values ? 0 : 4);
  }
  close(answer[1]);
  uint64_t values[2] = {};
  const ssize_t got = read(answer[0], values, sizeof values);
  close(answer[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof values));
  // What the child mapped between its measure and the limit's is taken from the room.
  EXPECT_LE(values[0], kRoom);
  EXPECT_GT(values[0], kRoom - (uint64_t{16} << 20));
  EXPECT_EQ(values[1], values[0]);
}

}  // namespace
