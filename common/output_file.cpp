#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/confined_path.h"
#include "common/file_io.h"
#include "common/signal_cleanup.h"
#include "common/temporary_name.h"

namespace {

// Hidden names are tried this many times before giving up on a folder full of them.
constexpr int kNameAttempts = 100;

std::atomic<bool> g_tmpfile_enabled{true};
std::atomic<void (*)(size_t)> g_chunk_hook{nullptr};
std::atomic<unsigned> g_temporary_counter{0};
// The errno of the last output step on this thread that failed; 0 once one starts.
thread_local int t_last_output_error = 0;

// Every failure of an output step is made here, and noted for last_output_error.
OutputResult failure(OutputFault fault, int error) {
  t_last_output_error = error;
  return {fault, error};
}
OutputResult open_failure(int error) {
  return failure(OutputFault::open, error);
}
OutputResult write_failure(int error) {
  return failure(OutputFault::write, error);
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

// A name for a temporary file beside the target, unique within the process across threads. It
// names the host, the boot, the PID namespace and the process, so that a later run can tell a
// leftover of a process that is gone; it is short, so that a target name near the file-name
// length limit still gets one.
std::string hidden_name() {
  return temporary_file_name(this_process_owner(),
                             g_temporary_counter.fetch_add(1, std::memory_order_relaxed));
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

// Opens the folder of `path`, confined below `beneath` when that is not empty. A failure is a
// way out of that folder, or what opening the target itself would meet.
OutputResult open_target_folder(const std::string& path, const std::string& beneath,
                                ConfinedPath* where) {
  const int error = resolve_confined_path(path, beneath, where);
  if (error == 0)
    return {};
  return error == EXDEV ? failure(OutputFault::outside, EXDEV) : open_failure(error);
}

// What opening the target for writing would meet.
struct TargetCheck {
  int error = 0;        // The errno of that open: a directory, a file that may not be written.
  bool exists = false;  // An existing file, whose permission bits the replacement keeps.
  mode_t mode = 0;
};

// Checks an existing target the way opening it for writing would: a rename alone would
// replace even a read-only file. A link is not followed: it is replaced by the new file.
TargetCheck check_target(const ConfinedPath& where) {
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

// Gives a temporary file a hidden name in `where`'s folder: `create` makes the entry under
// the name it is given and returns 0 or its errno, and EEXIST has it try another name. The name
// is known to the signal handlers before the entry exists. Returns 0 with the name and its
// cleanup slot, or the errno of the failing step.
template <typename Create>
int claim_hidden_name(const ConfinedPath& where, Create create, std::string* name, int* slot) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    *name = hidden_name();
    *slot = register_temporary_file(where.folder_path + "/" + *name);
    if (*slot < 0)
      return errno;
    sigset_t saved;
    if (begin_temporary_creation(&saved)) {
      error = create(name->c_str());
      end_temporary_creation(&saved);
    } else {
      error = EINTR;  // The process is ending on a signal.
    }
    if (error != 0) {
      unregister_temporary_file(*slot);
      *slot = -1;
    }
  }
  return error;
}

// Creates a hidden file in `where`'s folder. Returns its descriptor, or -1 with errno set.
int create_hidden_file(const ConfinedPath& where, mode_t mode, std::string* name, int* slot) {
  int fd = -1;
  auto create = [&](const char* hidden) {
    fd = openat(where.folder.get(), hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode);
    return fd >= 0 ? 0 : errno;
  };
  const int error = claim_hidden_name(where, create, name, slot);
  errno = error;
  return error == 0 ? fd : -1;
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
  name_ = std::move(other.name_);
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
  t_last_output_error = 0;
  prepared->discard();
  ConfinedPath where;
  OutputResult opened = open_target_folder(path, beneath, &where);
  if (!opened.ok())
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
  prepared->name_ = where.name;
  prepared->cleanup_slot_ = slot;
  prepared->target_ = path;
  prepared->beneath_ = beneath;
  return {};
}

OutputResult PreparedOutput::commit_named() {
  remove_leftovers_once(folder_fd_.get());
  // A rename that fails (the target became a directory, say) is what opening the target itself
  // would have met, so it is reported as such.
  if (renameat(folder_fd_.get(), temporary_.c_str(), folder_fd_.get(), name_.c_str()) != 0) {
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
  ConfinedPath where;
  OutputResult opened = open_target_folder(target_, beneath_, &where);
  if (!opened.ok()) {
    discard();
    return opened;
  }
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file_fd_.get());
  auto link_file = [&](const char* hidden) {
    return linkat(AT_FDCWD, proc_path, where.folder.get(), hidden, AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                           : errno;
  };
  remove_leftovers_once(where.folder.get());
  std::string hidden;
  int slot = -1;
  const int error = claim_hidden_name(where, link_file, &hidden, &slot);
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
  if (!result.ok())
    unlinkat(where.folder.get(), hidden.c_str(), 0);
  unregister_temporary_file(slot);
  return result;
}

OutputResult commit_output_file(PreparedOutput* prepared) {
  t_last_output_error = 0;
  if (!prepared->pending())
    return open_failure(EBADF);
  return prepared->folder_fd_.valid() ? prepared->commit_named() : prepared->commit_nameless();
}

int last_output_error() {
  return t_last_output_error;
}

void clear_last_output_error() {
  t_last_output_error = 0;
}

OutputResult write_file_atomically(const std::string& path, std::span<const OutputChunk> chunks,
                                   mode_t mode, const std::string& beneath) {
  PreparedOutput prepared;
  OutputResult result = prepare_output_file(path, chunks, mode, beneath, &prepared);
  if (!result.ok())
    return result;
  return commit_output_file(&prepared);
}

bool same_file_bytes(const std::string& path, std::span<const OutputChunk> chunks,
                     const std::string& beneath) {
  ConfinedPath where;
  if (resolve_confined_path(path, beneath, &where) != 0)
    return false;
  UniqueFd file(openat(where.folder.get(), where.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  uint64_t size = 0;
  for (const OutputChunk& chunk : chunks)
    size += chunk.size;
  if (static_cast<uint64_t>(info.st_size) != size)
    return false;
  char buffer[1 << 16];
  for (const OutputChunk& chunk : chunks) {
    const char* expected = static_cast<const char*>(chunk.data);
    for (size_t done = 0; done < chunk.size;) {
      const size_t want = std::min(sizeof buffer, chunk.size - done);
      const ssize_t got = read_fully(file.get(), buffer, want);
      if (got != static_cast<ssize_t>(want) || memcmp(buffer, expected + done, want) != 0)
        return false;
      done += want;
    }
  }
  char past;
  return read(file.get(), &past, 1) == 0;
}

std::string output_failure_line(const std::string& path, const OutputResult& result,
                                const std::string& beneath) {
  if (result.fault == OutputFault::outside)
    return path + ": output name leads outside " + beneath + "/\n";
  return std::string(result.fault == OutputFault::write ? "Could not write " : "Could not open ") +
         path + " (" + strerror(result.error) + ")\n";
}

void set_output_tmpfile_enabled(bool enabled) {
  g_tmpfile_enabled.store(enabled, std::memory_order_relaxed);
}

void set_output_chunk_hook(void (*hook)(size_t chunks_written)) {
  g_chunk_hook.store(hook, std::memory_order_relaxed);
}
