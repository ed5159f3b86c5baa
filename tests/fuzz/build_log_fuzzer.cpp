// Fuzzes the reading of a build log: declarations, records, torn and damaged lines, and the
// bounds on what the records hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "laminor/plan/build_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BuildLogContents contents =
      parse_build_log(std::string_view(reinterpret_cast<const char*>(data), size));
  // A record read back writes and reads again as itself.
  BuildLogWriter writer;
  std::string bytes = build_log_header(contents.options);
  for (const auto& [output, record] : contents.records)
    bytes += writer.lines(record);
  const BuildLogContents again = parse_build_log(bytes);
  if (again.records != contents.records)
    __builtin_trap();
  return 0;
}
