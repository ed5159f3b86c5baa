// Fuzzes the reading of a layer's description file: the "#hot-spot" marker line and the
// hot-spot line after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "laminor/render/load_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (stream == nullptr)
    return 0;
  HotSpot spot;
  read_hot_spot(stream, &spot);
  fclose(stream);
  return 0;
}
