// Fuzzes the reading of layer-space offsets from a variant file name ("+x%dy%d").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t x = 1;
  int32_t y = 1;
  bool has_marker =
      read_variant_offsets(std::string_view(reinterpret_cast<const char*>(data), size), &x, &y);
  // Without a "+x" in the name both offsets are always 0.
  if (!has_marker && (x != 0 || y != 0))
    __builtin_trap();
  return 0;
}
