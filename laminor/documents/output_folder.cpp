#include "laminor/documents/output_folder.h"

#include "common/output_file.h"

bool write_output_folder_file(const std::string& path, const std::string& bytes, Report* report) {
  const OutputChunk chunks[] = {{bytes.data(), bytes.size()}};
  // A file that already holds these bytes is left as it is.
  if (same_file_bytes(path, chunks, kOutputFolder))
    return true;
  const OutputResult result = write_file_atomically(path, chunks, kNewFileMode, kOutputFolder);
  if (result.ok())
    return true;
  report->fail(Stream::err, output_failure_line(path, result, kOutputFolder));
  return false;
}
