#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/code_page.h"
#include "common/confined_path.h"
#include "common/paths.h"
#include "common/text.h"

namespace {

// Reads up to `size` bytes into `buffer` with `read_some(at, wanted, done)`, one read(2)-like
// call, retrying short and interrupted reads until the end of the file or an error.
template <typename ReadSome>
ssize_t read_all(void* buffer, size_t size, ReadSome read_some) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read_some(static_cast<char*>(buffer) + done, size - done, done);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool is_regular_file(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The open(2) flags of an fopen mode: "r" and "rb" read, anything with "w", "a" or "+" is
// left to fopen itself.
bool is_read_only_mode(const char* mode) {
  return mode[0] == 'r' && strchr(mode, '+') == nullptr;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0)
    return 0;
  return ::close(release());
}

const char* error_text(int error) {
  if (error == kErrorNotRegularFile)
    return "not a regular file";
  return strerror(error);
}

int open_path(const std::string& path, int flags, mode_t mode) {
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  // A FIFO without writer would block a plain open for reading; O_NONBLOCK returns at once, and
  // the check below refuses it.
  const std::string target = kernel_path(path);
  std::string rest;
  const int pinned = pinned_folder_of(target, &rest);
  const int open_flags = flags | O_CLOEXEC | (reading ? O_NONBLOCK : 0);
  int fd = pinned >= 0 ? openat(pinned, rest.c_str(), open_flags, mode)
                       : open(target.c_str(), open_flags, mode);
  if (fd < 0)
    return -1;
  if (!reading)
    return fd;
  if (!is_regular_file(fd)) {
    close(fd);
    errno = kErrorNotRegularFile;
    return -1;
  }
  // Reads of a regular file never block; the flag is cleared so that nothing relies on it.
  if ((flags & O_NONBLOCK) == 0)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int stat_path(const std::string& path, struct stat* info, bool follow) {
  const std::string target = kernel_path(path);
  std::string rest;
  const int pinned = pinned_folder_of(target, &rest);
  return fstatat(pinned >= 0 ? pinned : AT_FDCWD, pinned >= 0 ? rest.c_str() : target.c_str(), info,
                 follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

FILE* fopen_path(const std::string& path, const char* mode) {
  if (!is_read_only_mode(mode))
    return fopen(kernel_path(path).c_str(), mode);
  int fd = open_path(path, O_RDONLY);
  if (fd < 0)
    return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

ssize_t read_fully(int fd, void* buffer, size_t size) {
  return read_all(buffer, size,
                  [fd](char* at, size_t wanted, size_t /*done*/) { return read(fd, at, wanted); });
}

ssize_t read_fully_at(int fd, void* buffer, size_t size, uint64_t offset) {
  return read_all(buffer, size, [fd, offset](char* at, size_t wanted, size_t done) {
    return pread(fd, at, wanted, static_cast<off_t>(offset + done));
  });
}

std::string code_page_hint(const std::string& path) {
  if (code_page() != CodePage::utf8)
    return {};
  const bool ascii = std::all_of(path.begin(), path.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string name = kernel_path(path);
  struct stat status;
  if (ascii || stat(name.c_str(), &status) == 0)
    return {};
  // The separators are made '/' first: in CP932 a 0x5C byte may be the second byte of a
  // character.
  const std::string cp932_name = utf8_to_cp932(name, '\0');
  if (cp932_name.find('\0') != std::string::npos || stat(cp932_name.c_str(), &status) != 0)
    return {};
  return format_string("%s: the file is named in CP932 on disk; try --code-page=cp932\n",
                       path.c_str());
}

void add_code_page_hint(const std::string& path, Report* report) {
  std::string hint = code_page_hint(path);
  if (!hint.empty())
    report->hint(std::move(hint));
}
