#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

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

/// fopen on a narrow path given with either separator, with open_path's rule for reading.
/// Returns the stream, or null with errno set.
FILE* fopen_path(const std::string& path, const char* mode);

/// Reads up to `size` bytes, retrying short reads until end of file or an error. Returns the
/// number of bytes read, or -1 with errno set.
ssize_t read_fully(int fd, void* buffer, size_t size);

/// Closes a stream when its owner goes.
struct StreamCloser {
  void operator()(FILE* stream) const { fclose(stream); }
};
using UniqueFile = std::unique_ptr<FILE, StreamCloser>;
