// Fuzzes the reading of an OpenRaster file as laminor-import reads it: the zip directory and its
// bounds, stack.xml, the mapping of the layer panel to a set (names in both code pages), and
// every planned layer's pixels. An input that is no zip file is read as a stack.xml of its own,
// so that the mutations reach the panel's mapping past the zip's checksums.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "import/painting.h"
#include "import/set_plan.h"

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
    if (page == CodePage::cp932 || paintings[0].archive == nullptr)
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
