// Fuzzes the PNG reader over libpng. Every record that comes back must be consistent.
// libpng's default handlers print a diagnostic for every bad input: png_reader.options
// closes the harness's standard error while fuzzing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/png_reader.h"
#include "fuzz/decoded_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decoded(decode_png("fuzz.png", std::span<const uint8_t>(data, size)));
  return 0;
}
