#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"

namespace {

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

// A name for the temporary file in the target's directory. It is short, so that a target name
// near the file-name length limit still gets one.
std::string temporary_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  char name[64];
  snprintf(name, sizeof name, ".partial-%ld-%u.tmp", static_cast<long>(getpid()), counter++);
  return directory + name;
}

// The file that the output replaces: a symbolic link to a regular file is written through, as
// opening it would be, instead of being replaced by a file of its own. Any other link is
// replaced itself: a rename onto what it names could replace a device or a directory.
std::string replaced_file(const std::string& target) {
  struct stat info;
  if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
    return target;
  char* resolved = realpath(target.c_str(), nullptr);
  if (resolved == nullptr)
    return target;
  std::string result = resolved;
  free(resolved);
  if (stat(result.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return target;
  return result;
}

// What opening the target for writing would meet.
struct TargetCheck {
  int error = 0;        // The errno of that open: a directory, a file that may not be written.
  bool exists = false;  // An existing file, whose permission bits the replacement keeps.
  mode_t mode = 0;
};

// Checks an existing target the way opening it for writing would: a rename alone would
// replace even a read-only file.
TargetCheck check_target(const std::string& target) {
  struct stat info;
  if (stat(target.c_str(), &info) != 0)
    return {};
  if (S_ISDIR(info.st_mode))
    return {EISDIR};
  int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return {errno};
  close(fd);
  return {0, true, static_cast<mode_t>(info.st_mode & 07777)};
}

}  // namespace

PreparedOutput::PreparedOutput(PreparedOutput&& other) noexcept { *this = std::move(other); }

PreparedOutput& PreparedOutput::operator=(PreparedOutput&& other) noexcept {
  if (this == &other)
    return *this;
  discard();
  fd_ = other.fd_;
  temporary_ = std::move(other.temporary_);
  target_ = std::move(other.target_);
  beneath_ = std::move(other.beneath_);
  mode_ = other.mode_;
  other.fd_ = -1;
  other.temporary_.clear();
  return *this;
}

PreparedOutput::~PreparedOutput() { discard(); }

void PreparedOutput::discard() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
  if (!temporary_.empty())
    unlink(temporary_.c_str());
  temporary_.clear();
}

OutputResult prepare_output_file(const std::string& path, std::span<const OutputChunk> chunks,
                                 mode_t mode, const std::string& beneath,
                                 PreparedOutput* prepared) {
  prepared->discard();
  std::string target = replaced_file(kernel_path(path));
  const TargetCheck check = check_target(target);
  if (check.error != 0)
    return {check.error, true};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporary_name(target);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    return {errno, true};
  // A replaced file keeps its permission bits, as a file truncated in place would.
  if (check.exists)
    fchmod(fd, check.mode);

  for (const OutputChunk& chunk : chunks) {
    if (!write_all(fd, chunk.data, chunk.size)) {
      int error = errno;
      close(fd);
      unlink(temporary.c_str());
      return {error, false};
    }
  }
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return {error, false};
  }
  prepared->temporary_ = temporary;
  prepared->target_ = target;
  prepared->beneath_ = beneath;
  prepared->mode_ = mode;
  return {};
}

OutputResult commit_output_file(PreparedOutput* prepared) {
  // A rename that fails (the target is a directory, say) is what opening the target itself
  // would have met, so it is reported as such.
  if (rename(prepared->temporary_.c_str(), prepared->target_.c_str()) != 0) {
    int error = errno;
    prepared->discard();
    return {error, true};
  }
  prepared->temporary_.clear();
  return {};
}

OutputResult write_file_atomically(const std::string& path, std::span<const OutputChunk> chunks,
                                   mode_t mode, const std::string& beneath) {
  PreparedOutput prepared;
  OutputResult result = prepare_output_file(path, chunks, mode, beneath, &prepared);
  if (result.error != 0)
    return result;
  return commit_output_file(&prepared);
}

void write_output_file(const std::string& path, std::span<const OutputChunk> chunks, mode_t mode) {
  OutputResult result = write_file_atomically(path, chunks, mode);
  if (result.error == 0)
    return;
  fprintf(stderr, result.failed_at_open ? "Could not open %s (%s)\n" : "Could not write %s (%s)\n",
          path.c_str(), strerror(result.error));
  exit(-1);
}
