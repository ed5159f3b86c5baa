#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/report.h"

/// The errno value that open_path and fopen_path set for a path that opens but is not a regular
/// file once links are followed (a folder, FIFO, device or socket). error_text gives its text.
inline constexpr int kErrorNotRegularFile = 0x10000;

/// The message text for an error number: strerror, and "not a regular file" for
/// kErrorNotRegularFile.
const char* error_text(int error);

/// open(2) on a narrow path given with either separator. A path opened for reading must be a
/// regular file: it is opened without blocking (a FIFO without writer, a device) and anything
/// else is refused with kErrorNotRegularFile. Returns the file descriptor, or -1 with errno set.
int open_path(const std::string& path, int flags, mode_t mode = 0);

/// stat (`follow`) or lstat of a narrow path given with either separator, from the pinned folder
/// when the path lies in it (pin_confining_folder); 0, or -1 with errno set.
int stat_path(const std::string& path, struct stat* info, bool follow);

/// fopen on a narrow path given with either separator, with open_path's rule for reading.
/// Returns the stream, or null with errno set.
FILE* fopen_path(const std::string& path, const char* mode);

/// The hint for a file that could not be opened under its UTF-8 name while a file named with
/// the same characters in CP932 exists: a line suggesting --code-page=cp932. Empty when the
/// code page in force is not UTF-8, the name is all ASCII, it exists, or no CP932 spelling does.
std::string code_page_hint(const std::string& path);

/// Adds code_page_hint(path) to `report` as a hint, when there is one.
void add_code_page_hint(const std::string& path, Report* report);

/// Reads up to `size` bytes, retrying short reads until end of file or an error. Returns the
/// number of bytes read, or -1 with errno set.
ssize_t read_fully(int fd, void* buffer, size_t size);

/// read_fully of the bytes found at `offset` in the file, which leaves the file's position as
/// it was (pread).
ssize_t read_fully_at(int fd, void* buffer, size_t size, uint64_t offset);

/// Owns a file descriptor, which is closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);
  /// Closes the descriptor now: close(2)'s result (0, or -1 with errno set); 0 when none is
  /// held.
  int close();

 private:
  int fd_;
};

/// Closes a stream when its owner goes.
struct StreamCloser {
  void operator()(FILE* stream) const { fclose(stream); }
};
using UniqueFile = std::unique_ptr<FILE, StreamCloser>;
