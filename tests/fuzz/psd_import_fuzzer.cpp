// Fuzzes the reading of a Photoshop file as laminor-import reads it: the header, the sections and
// their lengths, the layer records with their tagged blocks, raw and PackBits channels, masks,
// the section dividers that make groups, and the merged image; then the mapping of the layer
// panel to a set (names in both code pages) and every planned layer's pixels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/import_fuzz.h"
#include "import/painting.h"
#include "import/psd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "fuzz+M+front.psd";
  PsdPainting psd;
  std::string error;
  if (!read_psd(path, std::span<const uint8_t>(data, size), &psd, &error))
    return 0;
  std::vector<Painting> paintings(1);
  paintings[0].stack = std::move(psd.stack);
  paintings[0].psd_layers = std::move(psd.layers);
  plan_fuzzed_painting(path, paintings, true);
  return 0;
}
