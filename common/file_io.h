#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

/// open(2) on a narrow path given with either separator. A directory opened for reading is
/// refused with EISDIR: it never counts as a picture or description file. Returns the file
/// descriptor, or -1 with errno set.
int open_path(const std::string& path, int flags, mode_t mode = 0);

/// fopen on a narrow path given with either separator; directories are refused with EISDIR.
/// Returns the stream, or null with errno set.
FILE* fopen_path(const std::string& path, const char* mode);

/// Reads up to `size` bytes, retrying short reads until end of file or an error. Returns the
/// number of bytes read, or -1 with errno set.
ssize_t read_fully(int fd, void* buffer, size_t size);
