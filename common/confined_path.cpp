#include "common/confined_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/paths.h"

namespace {

// Symbolic links followed while walking one folder path, as the kernel allows.
constexpr int kMaxLinks = 40;
// openat2 with RESOLVE_BENEATH asks to be retried when a rename raced with the lookup.
constexpr int kResolveAttempts = 8;

std::atomic<bool> g_openat2_enabled{true};

// The pinned folder: its name in the kernel's form, without a final slash, and its descriptor.
// Set before other threads start, read-only after.
std::string g_pinned_name;
int g_pinned_fd = -1;

// The errors of an openat2 that this kernel or its sandbox does not offer.
bool openat2_refused(int error) {
  return error == ENOSYS || error == EPERM || error == E2BIG;
}

// The components of a path between its slashes, last first, empty ones left out.
void push_components(const std::string& path, std::vector<std::string>* stack) {
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start)
      stack->push_back(path.substr(start, end - start));
    if (slash == std::string::npos)
      break;
    end = slash;
  }
}

// Opens the folder `path` below the open folder `base` the way RESOLVE_BENEATH does, one
// component at a time: `..` never climbs above `base`, a link is followed when its text is
// relative (it is walked under the same rule, so one that climbs out is refused) and refused
// when absolute. Returns the folder (O_PATH), or -1 with errno set, EXDEV for a way out.
int walk_beneath(int base, const std::string& path) {
  UniqueFd current(fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0)
    return -1;
  std::vector<std::string> pending;
  push_components(path, &pending);
  size_t depth = 0;  // how far below `base` the current folder lies
  int links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".")
      continue;
    if (component == "..") {
      if (depth == 0) {
        errno = EXDEV;
        return -1;
      }
      int parent = openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0)
        return -1;
      current.reset(parent);
      --depth;
      continue;
    }
    UniqueFd next(openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (next.get() < 0 || fstat(next.get(), &info) != 0)
      return -1;
    if (S_ISLNK(info.st_mode)) {
      char text[4096];
      ssize_t length = readlinkat(next.get(), "", text, sizeof text);
      if (length < 0)
        return -1;
      if (++links > kMaxLinks || static_cast<size_t>(length) == sizeof text) {
        errno = ELOOP;
        return -1;
      }
      if (length == 0 || text[0] == '/') {
        errno = length == 0 ? ENOENT : EXDEV;
        return -1;
      }
      push_components(std::string(text, static_cast<size_t>(length)), &pending);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    current = std::move(next);
    ++depth;
  }
  return current.release();
}

// openat2 with RESOLVE_BENEATH, which glibc does not wrap; -1 with errno set on failure.
int openat2_beneath(int base, const std::string& path) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    long fd = syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0)
      return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR)
      break;
  }
  return -1;
}

// Opens the folder `rest` below the open folder `base`; -1 with errno set on failure.
int open_beneath(int base, const std::string& rest) {
  if (g_openat2_enabled.load(std::memory_order_relaxed)) {
    int fd = openat2_beneath(base, rest);
    if (fd >= 0 || !openat2_refused(errno))
      return fd;
  }
  return walk_beneath(base, rest);
}

// Keeps the folder `fd` in `where`: 0, or errno when `fd` is -1.
int hold_folder(int fd, ConfinedPath* where) {
  if (fd < 0)
    return errno;
  where->folder.reset(fd);
  return 0;
}

}  // namespace

int resolve_confined_path(const std::string& path, const std::string& beneath,
                          ConfinedPath* where) {
  const std::string target = kernel_path(path);
  const size_t slash = target.rfind('/');
  where->name = slash == std::string::npos ? target : target.substr(slash + 1);
  where->folder_path = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : target.substr(0, slash);
  if (where->name.empty())
    return EISDIR;  // What opening "folder/" for writing meets.
  if (beneath.empty())
    return hold_folder(open(where->folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), where);

  std::string base = kernel_path(beneath);
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  const size_t rest_start = base.back() == '/' ? base.size() : base.size() + 1;
  if (target.size() < rest_start || target.compare(0, base.size(), base) != 0 ||
      target[rest_start - 1] != '/')
    return EXDEV;
  // The folder part of the rest, relative to `base`: leading slashes (a doubled separator)
  // would make it absolute.
  const size_t folder_start = target.find_first_not_of('/', rest_start);
  const std::string rest_folder = folder_start == std::string::npos || folder_start > slash
                                      ? std::string()
                                      : target.substr(folder_start, slash - folder_start);

  UniqueFd base_folder(base == g_pinned_name && g_pinned_fd >= 0
                           ? fcntl(g_pinned_fd, F_DUPFD_CLOEXEC, 0)
                           : open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base_folder.valid())
    return errno;
  if (rest_folder.empty()) {
    where->folder = std::move(base_folder);
    return 0;
  }
  return hold_folder(open_beneath(base_folder.get(), rest_folder), where);
}

bool pin_confining_folder(const std::string& folder) {
  std::string name = kernel_path(folder);
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  const int fd = open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  if (g_pinned_fd >= 0)
    close(g_pinned_fd);
  g_pinned_fd = fd;
  g_pinned_name = name;
  return true;
}

int pinned_folder_of(const std::string& kernel_path, std::string* rest) {
  if (g_pinned_fd < 0 || kernel_path.size() <= g_pinned_name.size() + 1 ||
      kernel_path.compare(0, g_pinned_name.size(), g_pinned_name) != 0 ||
      kernel_path[g_pinned_name.size()] != '/')
    return -1;
  *rest = kernel_path.substr(g_pinned_name.size() + 1);
  return g_pinned_fd;
}

void set_confined_openat2_enabled(bool enabled) {
  g_openat2_enabled.store(enabled, std::memory_order_relaxed);
}

void make_confined_directories(const std::string& path, const std::string& beneath) {
  const std::string folder = kernel_path(path);
  const std::string base = kernel_path(beneath);
  if (folder.size() <= base.size() + 1 || folder.compare(0, base.size(), base) != 0 ||
      folder[base.size()] != '/')
    return;
  for (size_t end = base.size() + 1; end < folder.size(); ++end) {
    if (folder[end] != '/' || folder[end - 1] == '/')
      continue;
    ConfinedPath where;
    if (resolve_confined_path(folder.substr(0, end), base, &where) != 0)
      return;
    // Errors (already there, not creatable) are ignored: a missing folder shows up when an
    // output file in it cannot be opened.
    if (mkdirat(where.folder.get(), where.name.c_str(), 0777) != 0 && errno != EEXIST)
      return;
  }
}
