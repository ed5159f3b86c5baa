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

#include "common/code_page.h"
#include "import/painting.h"
#include "import/psd_reader.h"
#include "import/set_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "fuzz+M+front.psd";
  PsdPainting psd;
  std::string error;
  if (!read_psd(path, std::span<const uint8_t>(data, size), &psd, &error))
    return 0;
  std::vector<Painting> paintings(1);
  paintings[0].stack = std::move(psd.stack);
  paintings[0].psd_layers = std::move(psd.layers);
  for (const CodePage page : {CodePage::utf8, CodePage::cp932}) {
    set_code_page(page);
    std::vector<PaintingInput> inputs(1);
    inputs[0].path = path;
    inputs[0].stack = &paintings[0].stack;
    if (!ids_from_file_name(path, &inputs[0].ids, &error))
      continue;
    SetPlan plan;
    if (!plan_set(inputs, &plan, &error))
      continue;
    definition_document(plan);
    layer_list_document(plan, inputs);
    if (page == CodePage::cp932)
      continue;
    for (const PlannedLayer& layer : plan.layers) {
      LayerOutcome outcome;
      if (!make_layer({path}, paintings, layer, &outcome, &error))
        break;
    }
  }
  set_code_page(CodePage::utf8);
  return 0;
}
