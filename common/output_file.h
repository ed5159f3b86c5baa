#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "common/file_io.h"

/// One piece of an output file's bytes.
struct OutputChunk {
  const void* data;
  size_t size;
};

/// The permission bits that a new output file is created with, less the umask: read and write
/// permission, an ordinary file and not a read-only one.
inline constexpr mode_t kNewFileMode = 0666;

/// Which step of writing an output file failed.
enum class OutputFault {
  none,     ///< Nothing failed.
  open,     ///< The file could not be created or put in place, as opening the target would fail.
  write,    ///< Its bytes could not be written, or the written file could not be closed.
  outside,  ///< The path leads outside its confining folder (error EXDEV).
};

/// The outcome of write_file_atomically and its two steps.
struct OutputResult {
  OutputFault fault = OutputFault::none;
  int error = 0;  ///< The errno of the failing step; 0 when nothing failed.

  /// True when nothing failed.
  bool ok() const { return fault == OutputFault::none; }
};

/// An output file whose bytes are all written to a temporary file, waiting to be put in place
/// at its target path. Holds at most one file descriptor: the nameless temporary file itself,
/// or, where the file system has no nameless files, the folder that holds the hidden named
/// one. Dropping it without commit removes the temporary file and leaves the target as it was.
/// One object is used by one thread at a time; different objects may be used on different
/// threads at once.
class PreparedOutput {
 public:
  PreparedOutput() = default;
  PreparedOutput(PreparedOutput&& other) noexcept;
  PreparedOutput& operator=(PreparedOutput&& other) noexcept;
  PreparedOutput(const PreparedOutput&) = delete;
  PreparedOutput& operator=(const PreparedOutput&) = delete;
  ~PreparedOutput();

  /// True when it holds a temporary file.
  bool pending() const { return file_fd_.valid() || folder_fd_.valid(); }
  /// Removes the temporary file; the target is untouched.
  void discard();

 private:
  friend OutputResult prepare_output_file(const std::string&, std::span<const OutputChunk>, mode_t,
                                          const std::string&, PreparedOutput*);
  friend OutputResult commit_output_file(PreparedOutput*);

  // The two ways a prepared file is put in place: by renaming its hidden name, or by giving
  // the nameless file a hidden name first.
  OutputResult commit_named();
  OutputResult commit_nameless();

  UniqueFd file_fd_;       // the nameless temporary file, or none
  UniqueFd folder_fd_;     // the folder holding the named temporary file, or none
  std::string temporary_;  // the named temporary file's name in that folder
  std::string name_;       // the target's name in that folder
  int cleanup_slot_ = -1;  // its entry among the files that a signal removes
  std::string target_;     // where the file goes, as the caller named it
  std::string beneath_;    // the folder the target must stay inside, or empty
};

/// Writes `chunks` into a temporary file in the folder of `path`, created with `mode` (less the
/// umask), or with the permission bits of the regular file it will replace, and holds it in
/// `prepared` for commit_output_file. The temporary file has no name where the file system
/// allows (`O_TMPFILE`); elsewhere it is a hidden file that SIGINT, SIGTERM and SIGHUP remove.
/// The target's folder is resolved by resolve_confined_path, confined below `beneath` when
/// that is not empty: a path that leads outside it fails with OutputFault::outside (error
/// EXDEV) and nothing is written. The final component is never followed (see
/// commit_output_file). A target that is a folder, or an existing file that may not be written,
/// fails as opening it for writing would (OutputFault::open); a byte that cannot be written is
/// OutputFault::write. On failure nothing is left behind and `prepared` holds nothing.
OutputResult prepare_output_file(const std::string& path, std::span<const OutputChunk> chunks,
                                 mode_t mode, const std::string& beneath, PreparedOutput* prepared);

/// Puts a prepared file in place at its target path, resolving the target's folder again as
/// prepare_output_file did: an existing file there is replaced, and an existing link there is
/// replaced by the file, never followed (what it points to is left untouched). On failure the
/// temporary file is removed and the target is untouched; a file that could not be put in
/// place is OutputFault::open (what opening the target itself would have met), an error closing
/// the written file OutputFault::write. Afterwards `prepared` holds nothing.
OutputResult commit_output_file(PreparedOutput* prepared);

/// prepare_output_file and commit_output_file at once: writes `chunks` to `path` through a
/// temporary file in the same directory, put in place once every byte is written and the file
/// is closed. On failure the temporary file is removed and an existing `path` is untouched.
OutputResult write_file_atomically(const std::string& path, std::span<const OutputChunk> chunks,
                                   mode_t mode, const std::string& beneath = "");

/// True when `path` (resolved as prepare_output_file resolves it, confined below `beneath` when
/// that is not empty) is a regular file whose bytes are exactly `chunks`: an output whose new
/// bytes equal it need not be written, so that a run that changes nothing succeeds on a folder
/// it cannot write. Links are not followed.
bool same_file_bytes(const std::string& path, std::span<const OutputChunk> chunks,
                     const std::string& beneath = "");

/// The line that reports a failed output file, naming `path`: "Could not open %s (%s)" for
/// OutputFault::open, "Could not write %s (%s)" for OutputFault::write, and "%s: output name
/// leads outside <beneath>/" for OutputFault::outside.
std::string output_failure_line(const std::string& path, const OutputResult& result,
                                const std::string& beneath = "");

/// The errno of the last prepare_output_file or commit_output_file on this thread that failed
/// (ENOSPC on a full disk, EDQUOT past a quota), or 0 when the last one succeeded or after
/// clear_last_output_error.
int last_output_error();

/// Sets last_output_error to 0 on this thread.
void clear_last_output_error();

/// Test hook: with false, output files are written through hidden named temporary files, as on
/// a file system that refuses `O_TMPFILE`. True (the default) uses nameless ones where allowed.
void set_output_tmpfile_enabled(bool enabled);

/// Test hook: called on the writing thread after each chunk is written to the temporary file,
/// with the number of chunks written so far; null (the default) for none.
void set_output_chunk_hook(void (*hook)(size_t chunks_written));
