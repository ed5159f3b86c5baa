#include "laminor/machine_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The first line of a cgroup control file of this process's cgroup (version 2), or empty.
std::string cgroup_setting(const char* name) {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::string group;
  while (std::getline(membership, line)) {
    if (line.starts_with("0::")) {
      group = line.substr(3);
      break;
    }
  }
  // Walk from the process's own group up to the root: a limit set higher up applies too; the
  // first one found is taken.
  for (;;) {
    std::ifstream setting("/sys/fs/cgroup" + group + "/" + name);
    std::string value;
    if (setting && std::getline(setting, value) && !value.starts_with("max"))
      return value;
    if (group.empty() || group == "/")
      return "";
    size_t slash = group.rfind('/');
    group = slash == std::string::npos || slash == 0 ? "/" : group.substr(0, slash);
  }
}

}  // namespace

unsigned usable_cpus() {
  unsigned cpus = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = std::max(1, CPU_COUNT(&set));
  unsigned long long quota = 0, period = 0;
  std::string limit = cgroup_setting("cpu.max");
  if (sscanf(limit.c_str(), "%llu %llu", &quota, &period) == 2 && quota > 0 && period > 0)
    cpus = std::min<unsigned long long>(
        cpus, std::max<unsigned long long>(1, (quota + period - 1) / period));
  return cpus;
}

uint64_t usable_memory() {
  uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  unsigned long long limit = 0;
  if (sscanf(cgroup_setting("memory.max").c_str(), "%llu", &limit) == 1 && limit > 0)
    memory = std::min<uint64_t>(memory, limit);
  return memory;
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
