#include "common/output_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/file_io.h"
#include "common/paths.h"
#include "common/report.h"
#include "common/signal_cleanup.h"

namespace {

// Hidden names are tried this many times before giving up on a folder full of them.
constexpr int kNameAttempts = 100;
// Symbolic links followed while walking one folder path, as the kernel allows.
constexpr int kMaxLinks = 40;
// openat2 with RESOLVE_BENEATH asks to be retried when a rename raced with the lookup.
constexpr int kResolveAttempts = 8;

std::atomic<bool> g_tmpfile_enabled{true};
std::atomic<bool> g_openat2_enabled{true};
std::atomic<void (*)(size_t)> g_chunk_hook{nullptr};
std::atomic<unsigned> g_temporary_counter{0};

OutputResult open_failure(int error) {
  return {error, true, false};
}
OutputResult write_failure(int error) {
  return {error, false, false};
}
OutputResult outside_failure() {
  return {EXDEV, true, true};
}

// Writes every byte of `data`, resuming after interruptions and short writes.
bool write_all(int fd, const void* data, size_t size) {
  const char* cursor = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, cursor, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    cursor += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Writes the chunks in order; false with errno set when one fails.
bool write_chunks(int fd, std::span<const OutputChunk> chunks) {
  size_t written = 0;
  for (const OutputChunk& chunk : chunks) {
    if (!write_all(fd, chunk.data, chunk.size))
      return false;
    if (auto hook = g_chunk_hook.load(std::memory_order_relaxed))
      hook(++written);
  }
  return true;
}

// A name for a temporary file beside the target. It is short, so that a target name near the
// file-name length limit still gets one, and unique within the process across threads.
std::string hidden_name() {
  char name[64];
  snprintf(name, sizeof name, ".partial-%ld-%u.tmp", static_cast<long>(getpid()),
           g_temporary_counter.fetch_add(1, std::memory_order_relaxed));
  return name;
}

// A nameless file is linked through its /proc/self/fd entry; without /proc it could never get
// a name.
bool nameless_files_usable() {
  static const bool proc_mounted = access("/proc/self/fd", X_OK) == 0;
  return g_tmpfile_enabled.load(std::memory_order_relaxed) && proc_mounted;
}

bool nameless_file_refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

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

// The folder that holds a target, and the target's name in it.
struct TargetFolder {
  UniqueFd folder;          // O_PATH
  std::string name;         // the final component, never followed
  std::string folder_path;  // the folder as the working directory sees it
};

// Opens the folder of `path`, confined below `beneath` when that is not empty.
OutputResult open_target_folder(const std::string& path, const std::string& beneath,
                                TargetFolder* where) {
  const std::string target = kernel_path(path);
  const size_t slash = target.rfind('/');
  where->name = slash == std::string::npos ? target : target.substr(slash + 1);
  where->folder_path = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : target.substr(0, slash);
  if (where->name.empty())
    return open_failure(EISDIR);  // What opening "folder/" for writing meets.
  if (beneath.empty()) {
    where->folder.reset(open(where->folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return where->folder.get() < 0 ? open_failure(errno) : OutputResult{};
  }

  std::string base = kernel_path(beneath);
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  const size_t rest_start = base.back() == '/' ? base.size() : base.size() + 1;
  if (target.size() < rest_start || target.compare(0, base.size(), base) != 0 ||
      target[rest_start - 1] != '/')
    return outside_failure();
  // The folder part of the rest, relative to `base`: leading slashes (a doubled separator)
  // would make it absolute.
  const size_t folder_start = target.find_first_not_of('/', rest_start);
  const std::string rest_folder = folder_start == std::string::npos || folder_start > slash
                                      ? std::string()
                                      : target.substr(folder_start, slash - folder_start);

  UniqueFd base_folder(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (base_folder.get() < 0)
    return open_failure(errno);
  if (rest_folder.empty()) {
    where->folder = std::move(base_folder);
    return {};
  }
  int fd = -1;
  if (g_openat2_enabled.load(std::memory_order_relaxed)) {
    fd = openat2_beneath(base_folder.get(), rest_folder);
    if (fd < 0 && !openat2_refused(errno))
      return errno == EXDEV ? outside_failure() : open_failure(errno);
  }
  if (fd < 0) {
    fd = walk_beneath(base_folder.get(), rest_folder);
    if (fd < 0)
      return errno == EXDEV ? outside_failure() : open_failure(errno);
  }
  where->folder.reset(fd);
  return {};
}

// What opening the target for writing would meet.
struct TargetCheck {
  int error = 0;        // The errno of that open: a directory, a file that may not be written.
  bool exists = false;  // An existing file, whose permission bits the replacement keeps.
  mode_t mode = 0;
};

// Checks an existing target the way opening it for writing would: a rename alone would
// replace even a read-only file. A link is not followed: it is replaced by the new file.
TargetCheck check_target(const TargetFolder& where) {
  struct stat info;
  if (fstatat(where.folder.get(), where.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return {errno == ENOENT ? 0 : errno};
  if (S_ISLNK(info.st_mode))
    return {};
  if (S_ISDIR(info.st_mode))
    return {EISDIR};
  UniqueFd fd(openat(where.folder.get(), where.name.c_str(),
                     O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid())
    return {errno};
  return {0, true, static_cast<mode_t>(info.st_mode & 07777)};
}

// Creates a hidden file in `where`'s folder, known to the signal handlers before it exists.
// Returns its descriptor, or -1 with errno set.
int create_hidden_file(const TargetFolder& where, mode_t mode, std::string* name, int* slot) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    *name = hidden_name();
    *slot = register_temporary_file(where.folder_path + "/" + *name);
    if (*slot < 0)
      return -1;
    int fd = openat(where.folder.get(), name->c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0)
      return fd;
    int error = errno;
    unregister_temporary_file(*slot);
    *slot = -1;
    errno = error;
    if (error != EEXIST)
      return -1;
  }
  return -1;
}

}  // namespace

PreparedOutput::PreparedOutput(PreparedOutput&& other) noexcept {
  *this = std::move(other);
}

PreparedOutput& PreparedOutput::operator=(PreparedOutput&& other) noexcept {
  if (this == &other)
    return *this;
  discard();
  file_fd_ = std::move(other.file_fd_);
  folder_fd_ = std::move(other.folder_fd_);
  temporary_ = std::move(other.temporary_);
  cleanup_slot_ = other.cleanup_slot_;
  target_ = std::move(other.target_);
  beneath_ = std::move(other.beneath_);
  other.temporary_.clear();
  other.cleanup_slot_ = -1;
  return *this;
}

PreparedOutput::~PreparedOutput() {
  discard();
}

void PreparedOutput::discard() {
  file_fd_.reset();
  if (folder_fd_.valid() && !temporary_.empty())
    unlinkat(folder_fd_.get(), temporary_.c_str(), 0);
  folder_fd_.reset();
  unregister_temporary_file(cleanup_slot_);
  cleanup_slot_ = -1;
  temporary_.clear();
}

OutputResult prepare_output_file(const std::string& path, std::span<const OutputChunk> chunks,
                                 mode_t mode, const std::string& beneath,
                                 PreparedOutput* prepared) {
  prepared->discard();
  TargetFolder where;
  OutputResult opened = open_target_folder(path, beneath, &where);
  if (opened.error != 0)
    return opened;
  const TargetCheck check = check_target(where);
  if (check.error != 0)
    return open_failure(check.error);

  if (nameless_files_usable()) {
    UniqueFd file(openat(where.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (file.get() < 0 && !nameless_file_refused(errno))
      return open_failure(errno);
    if (file.get() >= 0) {
      // A replaced file keeps its permission bits, as a file truncated in place would.
      if (check.exists)
        fchmod(file.get(), check.mode);
      if (!write_chunks(file.get(), chunks))
        return write_failure(errno);
      prepared->file_fd_ = std::move(file);
      prepared->target_ = path;
      prepared->beneath_ = beneath;
      return {};
    }
  }

  std::string name;
  int slot = -1;
  UniqueFd file(create_hidden_file(where, mode, &name, &slot));
  if (file.get() < 0)
    return open_failure(errno);
  if (check.exists)
    fchmod(file.get(), check.mode);
  bool written = write_chunks(file.get(), chunks);
  int error = errno;
  if (file.close() != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlinkat(where.folder.get(), name.c_str(), 0);
    unregister_temporary_file(slot);
    return write_failure(error);
  }
  prepared->folder_fd_ = std::move(where.folder);
  prepared->temporary_ = name;
  prepared->cleanup_slot_ = slot;
  prepared->target_ = path;
  prepared->beneath_ = beneath;
  return {};
}

OutputResult PreparedOutput::commit_named() {
  // A rename that fails (the target became a directory, say) is what opening the target itself
  // would have met, so it is reported as such.
  const std::string target = kernel_path(target_);
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (renameat(folder_fd_.get(), temporary_.c_str(), folder_fd_.get(), name.c_str()) != 0) {
    int error = errno;
    discard();
    return open_failure(error);
  }
  temporary_.clear();  // Nothing left to remove.
  discard();
  return {};
}

OutputResult PreparedOutput::commit_nameless() {
  // The nameless file gets a hidden name in the target's folder, then takes the target's.
  TargetFolder where;
  OutputResult opened = open_target_folder(target_, beneath_, &where);
  if (opened.error != 0) {
    discard();
    return opened;
  }
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file_fd_.get());
  std::string hidden;
  int slot = -1;
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    hidden = hidden_name();
    slot = register_temporary_file(where.folder_path + "/" + hidden);
    if (slot < 0) {
      error = errno;
      break;
    }
    error = linkat(AT_FDCWD, proc_path, where.folder.get(), hidden.c_str(), AT_SYMLINK_FOLLOW) == 0
                ? 0
                : errno;
    if (error != 0) {
      unregister_temporary_file(slot);
      slot = -1;
    }
  }
  if (error != 0) {
    discard();
    return open_failure(error);
  }
  // The file is put in place only once it is closed without error.
  OutputResult result;
  if (file_fd_.close() != 0)
    result = write_failure(errno);
  else if (renameat(where.folder.get(), hidden.c_str(), where.folder.get(), where.name.c_str()) !=
           0)
    result = open_failure(errno);
  if (result.error != 0)
    unlinkat(where.folder.get(), hidden.c_str(), 0);
  unregister_temporary_file(slot);
  return result;
}

OutputResult commit_output_file(PreparedOutput* prepared) {
  if (!prepared->pending())
    return open_failure(EBADF);
  return prepared->folder_fd_.valid() ? prepared->commit_named() : prepared->commit_nameless();
}

OutputResult write_file_atomically(const std::string& path, std::span<const OutputChunk> chunks,
                                   mode_t mode, const std::string& beneath) {
  PreparedOutput prepared;
  OutputResult result = prepare_output_file(path, chunks, mode, beneath, &prepared);
  if (result.error != 0)
    return result;
  return commit_output_file(&prepared);
}

std::string output_failure_line(const std::string& path, const OutputResult& result,
                                const std::string& beneath) {
  if (result.outside)
    return path + ": output name leads outside " + beneath + "/\n";
  return std::string(result.failed_at_open ? "Could not open " : "Could not write ") + path + " (" +
         strerror(result.error) + ")\n";
}

void write_output_file(const std::string& path, std::span<const OutputChunk> chunks, mode_t mode) {
  OutputResult result = write_file_atomically(path, chunks, mode);
  if (result.error == 0)
    return;
  Report report;
  report.fail(Stream::err, output_failure_line(path, result));
  end_with_report(report);
}

void set_output_tmpfile_enabled(bool enabled) {
  g_tmpfile_enabled.store(enabled, std::memory_order_relaxed);
}

void set_output_openat2_enabled(bool enabled) {
  g_openat2_enabled.store(enabled, std::memory_order_relaxed);
}

void set_output_chunk_hook(void (*hook)(size_t chunks_written)) {
  g_chunk_hook.store(hook, std::memory_order_relaxed);
}
