#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"

namespace {

bool is_directory(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int open_path(const std::string& path, int flags, mode_t mode) {
  int fd = open(kernel_path(path).c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0)
    return -1;
  if ((flags & O_ACCMODE) == O_RDONLY && is_directory(fd)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

FILE* fopen_path(const std::string& path, const char* mode) {
  FILE* stream = fopen(kernel_path(path).c_str(), mode);
  if (stream == nullptr)
    return nullptr;
  if (is_directory(fileno(stream))) {
    fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

ssize_t read_fully(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, static_cast<char*>(buffer) + done, size - done);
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
