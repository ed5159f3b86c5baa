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

/// The outcome of write_file_atomically and its two steps.
struct OutputResult {
  int error = 0;                ///< 0 on success, else the errno of the failing step.
  bool failed_at_open = false;  ///< The file could not be created at all.
  bool outside = false;         ///< The path leads outside its confining folder (a link).
};

/// An output file whose bytes are all written to a temporary file, waiting to be put in place
/// at its target path. Holds at most one file descriptor. Dropping it without commit removes
/// the temporary file and leaves the target as it was.
class PreparedOutput {
 public:
  PreparedOutput() = default;
  PreparedOutput(PreparedOutput&& other) noexcept;
  PreparedOutput& operator=(PreparedOutput&& other) noexcept;
  PreparedOutput(const PreparedOutput&) = delete;
  PreparedOutput& operator=(const PreparedOutput&) = delete;
  ~PreparedOutput();

  /// True when it holds a temporary file.
  bool pending() const { return fd_ >= 0 || !temporary_.empty(); }
  /// Removes the temporary file; the target is untouched.
  void discard();

 private:
  friend OutputResult prepare_output_file(const std::string&, std::span<const OutputChunk>,
                                          mode_t, const std::string&, PreparedOutput*);
  friend OutputResult commit_output_file(PreparedOutput*);

  int fd_ = -1;            // the temporary file while it has no name, else -1
  std::string temporary_;  // the temporary file's name while it has one
  std::string target_;     // where the file goes
  std::string beneath_;    // the folder the target must stay inside, or empty
  mode_t mode_ = 0;
};

/// Writes `chunks` into a temporary file for `path`, created with `mode` (less the umask), and
/// holds it in `prepared` for commit_output_file. With a non-empty `beneath` (a folder that
/// `path` starts with), no part of `path` below that folder may lead outside it (`outside` is
/// set). On failure nothing is left behind and `prepared` holds nothing.
OutputResult prepare_output_file(const std::string& path, std::span<const OutputChunk> chunks,
                                 mode_t mode, const std::string& beneath,
                                 PreparedOutput* prepared);

/// Puts a prepared file in place at its target path: an existing file there is replaced (and
/// its permission bits kept), a link there is replaced, never followed. On failure the
/// temporary file is removed and the target is untouched; `failed_at_open` is set when the
/// target could not have been opened for writing.
OutputResult commit_output_file(PreparedOutput* prepared);

/// Writes `chunks` to `path` through a temporary file in the same directory, created with
/// `mode` (less the umask), and renames it over `path` once every byte is written and the file
/// is closed. On failure the temporary file is removed and an existing `path` is untouched.
OutputResult write_file_atomically(const std::string& path, std::span<const OutputChunk> chunks,
                                   mode_t mode, const std::string& beneath = "");

/// write_file_atomically, ending the process with status -1 on failure after printing
/// "Could not open %s (%s)" (the file could not be created) or "Could not write %s (%s)",
/// always naming `path`, never the temporary file.
void write_output_file(const std::string& path, std::span<const OutputChunk> chunks, mode_t mode);
