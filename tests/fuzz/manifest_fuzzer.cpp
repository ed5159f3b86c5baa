// Fuzzes the reading of a previous manifest: the JSON reader within its limits, each entry
// taken apart and rebuilt with only the members a manifest has, and the origins checked.
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "general/json.h"
#include "laminor/outputs/manifest.h"

namespace {

char scratch[] = "/tmp/manifest_fuzzer_XXXXXX";

void remove_scratch() {
  unlink(scratch);
}

// The file the input is written to, made once per process and removed at its end.
const std::string& scratch_path() {
  static const std::string path = [] {
    const int fd = mkstemp(scratch);
    if (fd >= 0) {
      close(fd);
      atexit(remove_scratch);
    }
    return std::string(scratch);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  std::string problem;
  parse_json(text, &value, &problem, JsonReadLimits{uint64_t{64} << 20, 2});
  const std::string& path = scratch_path();
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    return 0;
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  if (fclose(file) != 0 || !written)
    return 0;
  ManifestBuilder builder(1, 1);
  Report report;
  builder.read_previous(path, &report);
  for (const char* name : {"merged/a.bmp", "merged/A+L+1+u+h+g+0.bmp"}) {
    builder.previous_place(name);
    builder.carry_over(0, name);
  }
  builder.text();
  return 0;
}
