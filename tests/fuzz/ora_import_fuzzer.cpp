// Fuzzes the reading of an OpenRaster file as laminor-import reads it: the zip directory and its
// bounds, stack.xml, the mapping of the layer panel to a set (names in both code pages), and
// every planned layer's pixels. An input that is no zip file is read as a stack.xml of its own,
// so that the mutations reach the panel's mapping past the zip's checksums.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/import_fuzz.h"
#include "import/painting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "fuzz+M+front.ora";
  std::vector<Painting> paintings(1);
  std::string error;
  if (size < 2 || data[0] != 'P' || data[1] != 'K') {
    if (!parse_ora_stack(path, std::string(data, data + size), &paintings[0].stack, &error))
      return 0;
  } else {
    paintings[0].archive =
        OraArchive::open_bytes(path, std::span<const uint8_t>(data, size), &error);
    if (paintings[0].archive == nullptr || !read_painting_stack(path, &paintings[0], &error))
      return 0;
  }
  plan_fuzzed_painting(path, paintings, paintings[0].archive != nullptr);
  return 0;
}
