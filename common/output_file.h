#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

/// One piece of an output file's bytes.
struct OutputChunk {
  const void* data;
  size_t size;
};

/// The outcome of write_file_atomically.
struct OutputResult {
  int error = 0;                ///< 0 on success, else the errno of the failing step.
  bool failed_at_open = false;  ///< The file could not be created at all.
};

/// Writes `chunks` to `path` through a temporary file in the same directory, created with
/// `mode` (less the umask), and renames it over `path` once every byte is written and the file
/// is closed. On failure the temporary file is removed and an existing `path` is untouched.
OutputResult write_file_atomically(const std::string& path, std::span<const OutputChunk> chunks,
                                   mode_t mode);

/// write_file_atomically, ending the process with status -1 on failure after printing
/// "Could not open %s (%s)" (the file could not be created) or "Could not write %s (%s)",
/// always naming `path`, never the temporary file.
void write_output_file(const std::string& path, std::span<const OutputChunk> chunks, mode_t mode);
