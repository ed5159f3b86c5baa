#pragma once

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

/// The text that the entity references of one document stand for, expanded in full, and the
/// text that the parser copies to join them to the text before them, counted while the document
/// is parsed. The parse stops once either passes its budget: libxml2 bounds the copies of an
/// entity in element content only by the entity's unexpanded length, and its expansion in
/// attribute values not at all, so a long entity referenced many times would otherwise grow
/// without bound.
struct EntityBudget {
  xmlParserCtxt* document_context = nullptr;  ///< The document's own parser, not an entity's.
  uint64_t expanded_budget = 0;
  uint64_t joined_budget = 0;
  uint64_t expanded = 0;
  uint64_t joined = 0;
  bool exceeded = false;
  bool out_of_memory = false;  ///< The table of sizes could not grow.
  int line = 0;                ///< Where a budget ran out (0: not known).
  int column = 0;
  /// The expanded size of each entity met so far; kInProgress while it is being counted.
  std::unordered_map<const xmlEntity*, uint64_t> sizes;
  static constexpr uint64_t kInProgress = ~uint64_t{0};
};

/// The budget of a document of `document_bytes` bytes: its references may stand for as much
/// text as the document holds, and at least 4 MiB; joining them may copy four times that.
EntityBudget entity_budget_for(size_t document_bytes);

/// Charges the reference to `entity` (found by the parser's own lookup) that `parser`, the
/// document's parser or one parsing an entity's text on its own, has met: a reference in the
/// document itself (not one inside an entity's text, which the entity's expanded size holds)
/// with the text it stands for, and every reference in element content with the text it is
/// joined to. Returns true while both budgets hold. Once one is passed, or the count cannot be
/// kept for want of memory (`out_of_memory`), it records where, stops `parser` and the document's
/// parser (the document counts as not well-formed), and returns false for this and every later
/// reference. Never throws: it runs inside libxml2's frames.
bool admit_entity_reference(EntityBudget* budget, xmlParserCtxt* parser, xmlEntity* entity);

/// The reason that a parse report gives for a budget that ran out, ending in a line feed.
std::string entity_budget_reason(const EntityBudget& budget);
