#include "laminor/run/machine_limits.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Where the control group file systems are mounted: version 2 on its own or beside version 1
// ("unified"), and version 1's memory controller.
constexpr const char* kUnifiedMounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
constexpr char kMemoryMount[] = "/sys/fs/cgroup/memory";

// The process's group in each hierarchy it belongs to, from /proc/self/cgroup's lines
// "ID:CONTROLLERS:PATH": the version 2 group (ID 0, no controllers) and the version 1 group
// of the memory controller.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> memory;
};

bool lists_controller(const std::string& controllers, const std::string& name) {
  size_t start = 0;
  for (;;) {
    const size_t comma = controllers.find(',', start);
    if (controllers.substr(start, comma - start) == name)
      return true;
    if (comma == std::string::npos)
      return false;
    start = comma + 1;
  }
}

CgroupPaths cgroup_paths(const std::string& root) {
  CgroupPaths paths;
  std::ifstream membership(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(membership, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos)
      continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.starts_with("0::"))
      paths.unified = path;
    else if (lists_controller(controllers, "memory"))
      paths.memory = path;
  }
  return paths;
}

// The first line of `file`, or empty.
std::string first_line(const std::string& file) {
  std::ifstream stream(file);
  std::string value;
  std::getline(stream, value);
  return value;
}

// Calls `visit` with the folder of `group` below `mount` and of every group above it, up to
// and including the mount's root: a limit set higher up applies too.
template <typename Visit>
void walk_up(const std::string& mount, std::string group, Visit visit) {
  for (;;) {
    visit(group == "/" ? mount : mount + group);
    if (group.empty() || group == "/")
      return;
    const size_t slash = group.rfind('/');
    group = slash == std::string::npos || slash == 0 ? "/" : group.substr(0, slash);
  }
}

// The first value of the version 2 setting `name` that is not "max", from the process's own
// group up to the root; empty when none is.
std::string unified_setting(const std::string& root, const char* name) {
  const std::optional<std::string> group = cgroup_paths(root).unified;
  if (!group)
    return "";
  std::string found;
  for (const char* mount : kUnifiedMounts) {
    walk_up(root + mount, *group, [&](const std::string& folder) {
      const std::string value = first_line(folder + "/" + name);
      if (found.empty() && !value.empty() && !value.starts_with("max"))
        found = value;
    });
  }
  return found;
}

// The smaller of `limit` and the number that `file` starts with, if it does.
void take_smaller(const std::string& file, std::optional<uint64_t>* limit) {
  unsigned long long value = 0;
  if (sscanf(first_line(file).c_str(), "%llu", &value) == 1 && value > 0)
    *limit = limit->has_value() ? std::min<uint64_t>(**limit, value) : value;
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(const std::string& root) {
  const CgroupPaths paths = cgroup_paths(root);
  std::optional<uint64_t> limit;
  if (paths.unified) {
    for (const char* mount : kUnifiedMounts)
      walk_up(root + mount, *paths.unified,
              [&](const std::string& folder) { take_smaller(folder + "/memory.max", &limit); });
  }
  if (paths.memory)
    walk_up(root + kMemoryMount, *paths.memory, [&](const std::string& folder) {
      take_smaller(folder + "/memory.limit_in_bytes", &limit);
    });
  return limit;
}

unsigned usable_cpus() {
  unsigned cpus = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = std::max(1, CPU_COUNT(&set));
  unsigned long long quota = 0, period = 0;
  std::string limit = unified_setting("", "cpu.max");
  if (sscanf(limit.c_str(), "%llu %llu", &quota, &period) == 2 && quota > 0 && period > 0)
    cpus = std::min<unsigned long long>(
        cpus, std::max<unsigned long long>(1, (quota + period - 1) / period));
  return cpus;
}

uint64_t usable_memory() {
  uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  const std::optional<uint64_t> limit = cgroup_memory_limit("");
  if (limit)
    memory = std::min(memory, *limit);
  const std::optional<uint64_t> room = address_space_room();
  return room ? std::min(memory, *room) : memory;
}

std::optional<uint64_t> address_space_room() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  // The first field of statm: the pages mapped now, the size that the limit bounds.
  unsigned long long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm != nullptr) {
    if (fscanf(statm, "%llu", &pages) != 1)
      pages = 0;
    fclose(statm);
  }
  const uint64_t mapped = pages * uint64_t(sysconf(_SC_PAGE_SIZE));
  const uint64_t allowed = static_cast<uint64_t>(limit.rlim_cur);
  return allowed > mapped ? allowed - mapped : 0;
}

void tune_allocator() {
  // Setting the threshold fixes it: glibc no longer moves it.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    mallopt(M_ARENA_MAX, 1);
}

uint64_t raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur;
}
