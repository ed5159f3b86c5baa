#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "laminor/documents/catalogue.h"
#include "laminor/documents/definition_model.h"
#include "laminor/documents/walk.h"
#include "laminor/render/compose.h"
#include "laminor/render/pose_canvas.h"
#include "xml/xml_document.h"

/// One way a definition document lays out its artwork: how its combinations are walked and
/// counted, how each one stacks, which of its layers span its pose's canvas and which levels
/// hold default layers. Every model is one unit that implements this and one row of
/// kDocumentModels; nothing outside the models asks which model a document is in.
class DocumentModel {
 public:
  virtual ~DocumentModel() = default;

  /// Visits every combination of `definition` in walk order and hands each to `compose`, with
  /// its `model` set to this one, until `compose` returns false.
  virtual void walk(const XmlDocument& definition, const Composer& compose) const = 0;

  /// How many combinations the walk makes of one hairstyle; UINT64_MAX when past 64 bits.
  virtual uint64_t hairstyle_combinations(const XmlNode& hairstyle) const = 0;

  /// Plans a walked combination as this model stacks it.
  virtual CombinationPlan plan(const std::string& output_name, const WalkedCombination& combination,
                               LayerSetCatalogue& catalogue) const = 0;

  /// The layers whose rectangles the combination's canvas grows to hold, in stacking order of
  /// the walk (parts, then defaults).
  virtual std::vector<const std::string*> canvas_sources(
      const WalkedCombination& combination) const = 0;

  /// True when the model reads the default layers of elements at `level`.
  virtual bool reads_defaults_at(DefinitionLevel level) const = 0;
};

/// The designed model: default layers under a pose only; every part is a combination of its
/// own, at the bottom of its stack.
const DocumentModel& designed_model();

/// The layered model: default layers at every level from the character to the hairstyle; a
/// combination takes one part of every non-empty part group, and every layer stacks by its
/// own z.
const DocumentModel& layered_model();

/// A model that a document's root element declares by its model attribute.
struct DocumentModelRow {
  /// The attribute's value that asks for the model, byte for byte.
  const char* value;
  const DocumentModel& (*model)();
};

/// The models a root can declare. A document whose root declares none of them (or has no model
/// attribute) is in the designed model.
inline constexpr DocumentModelRow kDocumentModels[] = {
    {"layered", layered_model},
};

/// The row whose value is `value`, or null (the designed model).
const DocumentModelRow* declared_model_row(const std::string& value);

/// The model `definition` declares.
const DocumentModel& declared_model(const XmlDocument& definition);

/// Visits every combination of the definition document in walk order and calls `compose` once
/// for each, until `compose` returns false. In the designed model every character, size, pose,
/// outfit, hairstyle, part group and part is visited in document order, one call per part; in
/// the layered model each hairstyle gives one call per choice of one part from every non-empty
/// part group (the product of the groups in document order, the last group changing fastest).
void walk_combinations(const XmlDocument& definition, const Composer& compose);

/// Plans a walked combination as the model it was walked in stacks it.
CombinationPlan plan_walked_combination(const std::string& output_name,
                                        const WalkedCombination& combination,
                                        LayerSetCatalogue& catalogue);

/// The layer-space rectangle that compositing a combination grows its canvas to: the union of
/// the rectangles of the layers its model spans the canvas with. None when no layer of it can
/// be read.
std::optional<LayerBox> combination_box(const WalkedCombination& combination,
                                        const LayerBoxProbe& probe);
