#pragma once

// What both import harnesses do with a painting they could read: map its layer panel to a set
// under both code pages, write both documents, and (in UTF-8, when `pixels`) make every planned
// layer's pixels. The code page is UTF-8 again afterwards.

#include <string>
#include <vector>

#include "common/code_page.h"
#include "import/painting.h"
#include "import/set_plan.h"

inline void plan_fuzzed_painting(const std::string& path, std::vector<Painting>& paintings,
                                 bool pixels) {
  std::string error;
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
    if (page == CodePage::cp932 || !pixels)
      continue;
    for (const PlannedLayer& layer : plan.layers) {
      LayerOutcome outcome;
      if (!make_layer({path}, paintings, layer, &outcome, &error))
        break;
    }
  }
  set_code_page(CodePage::utf8);
}
