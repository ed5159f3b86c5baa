/*
 * Picks the model a definition's root declares and forwards walking and planning to it. A walked
 * combination carries its model, so planning and the canvas box need no second lookup in the
 * document.
 */
#include "laminor/models/document_model.h"

const DocumentModelRow* declared_model_row(const std::string& value) {
  for (const DocumentModelRow& row : kDocumentModels) {
    if (value == row.value)
      return &row;
  }
  return nullptr;
}

const DocumentModel& declared_model(const XmlDocument& definition) {
  const DocumentModelRow* row = declared_model_row(model_attribute(definition));
  // A missing or unknown value finds no row and falls back to the designed model.
  return row != nullptr ? row->model() : designed_model();
}

void walk_combinations(const XmlDocument& definition, const Composer& compose) {
  declared_model(definition).walk(definition, compose);
}

CombinationPlan plan_walked_combination(const std::string& output_name,
                                        const WalkedCombination& combination,
                                        LayerSetCatalogue& catalogue) {
  return combination.model->plan(output_name, combination, catalogue);
}

std::optional<LayerBox> combination_box(const WalkedCombination& combination,
                                        const LayerBoxProbe& probe) {
  std::optional<LayerBox> box;
  for (const std::string* source : combination.model->canvas_sources(combination)) {
    const std::optional<LayerBox> layer = probe(*source);
    // The first layer with a box starts the union; layers the probe gives nothing for are skipped.
    if (layer)
      box = box ? union_box(*box, *layer) : *layer;
  }
  return box;
}
