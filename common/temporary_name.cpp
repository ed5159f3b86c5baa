/*
 * Names temporary files after the process that made them, so that a later run can tell which ones
 * were left behind. temporary_file_name writes host, boot, PID namespace and process id into the
 * name and read_temporary_file_name takes them out again, so the two must change together.
 * remove_leftovers_once puts the entries of a folder through that reader and
 * is_removable_leftover, and unlinks those that pass.
 */
#include "common/temporary_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "common/file_io.h"

namespace {

constexpr std::string_view kPrefix = ".partial-";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kBootDigits = 8;
constexpr size_t kMaxHostBytes = 64;

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return "";
  std::string host(name);
  if (host.size() > kMaxHostBytes)
    host.resize(kMaxHostBytes);
  // The reader accepts only these characters in the host part, so a name written with any other
  // would not be recognised as a leftover.
  for (char& c : host) {
    if (!host_character(c))
      c = '_';
  }
  return host;
}

// The first hex digits of /proc/sys/kernel/random/boot_id, or empty.
std::string boot_tag() {
  UniqueFd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  char text[64] = {};
  if (!fd.valid() || read(fd.get(), text, sizeof text - 1) <= 0)
    return "";
  std::string tag;
  for (const char* c = text; *c != '\0' && tag.size() < kBootDigits; ++c) {
    if ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))
      tag += *c;
  }
  return tag.size() == kBootDigits ? tag : "";
}

unsigned long long pid_namespace() {
  struct stat info;
  return stat("/proc/self/ns/pid", &info) == 0 ? static_cast<unsigned long long>(info.st_ino) : 0;
}

// Reads a decimal number up to `end` from the front of `text`, which it leaves past `end`.
bool read_number(std::string_view* text, char end, unsigned long long* value) {
  const size_t stop = text->find(end);
  // Rejects an empty number and one with more than 20 digits, the most an unsigned 64-bit value
  // has.
  if (stop == 0 || stop == std::string_view::npos || stop > 20)
    return false;
  unsigned long long number = 0;
  for (char c : text->substr(0, stop)) {
    if (c < '0' || c > '9')
      return false;
    number = number * 10 + static_cast<unsigned long long>(c - '0');
  }
  *value = number;
  text->remove_prefix(stop + 1);
  return true;
}

}  // namespace

TemporaryOwner this_process_owner() {
  // A fork changes the process id but keeps this static, so the id is filled in on a copy.
  static const TemporaryOwner fixed = {host_name(), boot_tag(), pid_namespace(), 0};
  TemporaryOwner owner = fixed;
  owner.pid = static_cast<long>(getpid());
  return owner;
}

std::string temporary_file_name(const TemporaryOwner& owner, unsigned counter) {
  char numbers[128];
  snprintf(numbers, sizeof numbers, "%ld-%u-%s-%llu-", owner.pid, counter,
           owner.boot.empty() ? "0" : owner.boot.c_str(), owner.pid_namespace);
  // The host goes last because it may itself contain '-': the reader takes the other fields up to
  // their dash and the rest as the host.
  return std::string(kPrefix) + numbers + owner.host + std::string(kSuffix);
}

bool read_temporary_file_name(std::string_view name, TemporaryOwner* owner) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  unsigned long long pid = 0;
  unsigned long long counter = 0;
  unsigned long long space = 0;
  if (!read_number(&name, '-', &pid) || !read_number(&name, '-', &counter))
    return false;
  const size_t boot_end = name.find('-');
  if (boot_end == std::string_view::npos)
    return false;
  const std::string_view boot = name.substr(0, boot_end);
  name.remove_prefix(boot_end + 1);
  // kill treats 0 and negative ids as process groups, so only ids that stay positive in a 32-bit
  // pid_t get through to process_alive.
  if (!read_number(&name, '-', &space) || pid == 0 || pid > 0x7FFFFFFF)
    return false;
  for (char c : name) {
    if (!host_character(c))
      return false;
  }
  owner->pid = static_cast<long>(pid);
  owner->boot = boot == "0" ? "" : std::string(boot);
  owner->pid_namespace = space;
  owner->host = std::string(name);
  return true;
}

bool is_removable_leftover(const TemporaryOwner& file, const TemporaryOwner& self,
                           bool (*alive)(long pid)) {
  if (self.host.empty() || file.host != self.host || self.boot.empty() || file.boot.empty())
    return false;
  // Processes do not outlive a boot, so the maker is gone and its id need not be looked up.
  if (file.boot != self.boot)
    return true;
  if (self.pid_namespace == 0 || file.pid_namespace != self.pid_namespace)
    return false;
  return file.pid != self.pid && !alive(file.pid);
}

bool process_alive(long pid) {
  // Signal 0 is not delivered; kill only checks that the target exists and may be signalled.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void remove_leftovers_once(int folder_fd) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> swept;
  struct stat info;
  if (fstat(folder_fd, &info) != 0)
    return;
  std::lock_guard<std::mutex> lock(mutex);
  // The folder is marked before it is listed, so a failed listing is not retried. The lock is held
  // to the end, so a second thread waits until the sweep is over.
  if (!swept.insert({info.st_dev, info.st_ino}).second)
    return;
  // The folder may be open as O_PATH: it is listed through a descriptor of its own.
  const int listed = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0)
    return;
  DIR* directory = fdopendir(listed);
  if (directory == nullptr) {
    // fdopendir takes over the descriptor only on success, after which closedir closes it.
    close(listed);
    return;
  }
  const TemporaryOwner self = this_process_owner();
  while (const dirent* entry = readdir(directory)) {
    TemporaryOwner owner;
    if (read_temporary_file_name(entry->d_name, &owner) &&
        is_removable_leftover(owner, self, process_alive))
      unlinkat(folder_fd, entry->d_name, 0);
  }
  closedir(directory);
}
