#include "xml/entity_budget.h"

#include <libxml/entities.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>

namespace {

// The text that all entity references of one document stand for together may be as long as
// the document itself, and at least this long.
constexpr uint64_t kMinEntityTextBudget = 4u * 1024 * 1024;
// libxml2 joins the copy of an entity's text to the text before it by copying that text again,
// so references in one run of text cost time that grows with the square of their number. The
// text copied that way may be this many times the budget above.
constexpr uint64_t kJoinedTextFactor = 4;
// libxml2 refuses entities nested deeper than 40; the size count stops there too.
constexpr int kMaxEntityDepth = 40;

const char* as_chars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}

// Ends the parse at once; the document counts as not well-formed.
void halt_parser(xmlParserCtxt* context) {
  context->wellFormed = 0;
  xmlStopParser(context);
}

// The length of the text that `entity` stands for with every reference in it expanded, at most
// the budget plus one. A character reference counts as long as it is written, an unknown or
// external entity as its reference; an entity that refers to itself counts nothing more (the
// parser refuses it).
uint64_t expanded_size(EntityBudget& budget, xmlDoc* document, xmlEntity* entity, int depth) {
  if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY)
    return 1;
  if (entity->etype != XML_INTERNAL_GENERAL_ENTITY || entity->content == nullptr)
    return 0;
  auto known = budget.sizes.find(entity);
  if (known != budget.sizes.end())
    return known->second == EntityBudget::kInProgress ? 0 : known->second;
  if (depth > kMaxEntityDepth)
    return 0;
  budget.sizes[entity] = EntityBudget::kInProgress;
  const char* text = as_chars(entity->content);
  const size_t length = static_cast<size_t>(std::max(entity->length, 0));
  uint64_t size = 0;
  for (size_t i = 0; i < length && size <= budget.expanded_budget;) {
    size_t end = i + 1;
    if (text[i] == '&')
      end = std::min(length, i + 1 + strcspn(text + i + 1, " \t\r\n&<>;'\"#"));
    if (text[i] != '&' || end == i + 1 || end >= length || text[end] != ';') {
      ++size;
      ++i;
      continue;
    }
    std::string name(text + i + 1, end - i - 1);
    xmlEntity* nested = xmlGetDocEntity(document, reinterpret_cast<const xmlChar*>(name.c_str()));
    size += nested != nullptr ? expanded_size(budget, document, nested, depth + 1) : end + 1 - i;
    i = end + 1;
  }
  size = std::min(size, budget.expanded_budget + 1);
  budget.sizes[entity] = size;
  return size;
}

// The length of the text that the parser copies again when it joins the replacement of a
// reference met now to the text before it: the text node that its current element ends with.
uint64_t text_to_join(const xmlParserCtxt& parser) {
  if (parser.instate == XML_PARSER_ATTRIBUTE_VALUE || parser.node == nullptr)
    return 0;
  const xmlNode* last = parser.node->last;
  if (last == nullptr || last->type != XML_TEXT_NODE || last->content == nullptr)
    return 0;
  return strlen(as_chars(last->content));
}

}  // namespace

EntityBudget entity_budget_for(size_t document_bytes) {
  EntityBudget budget;
  budget.expanded_budget = std::max<uint64_t>(kMinEntityTextBudget, document_bytes);
  budget.joined_budget = kJoinedTextFactor * budget.expanded_budget;
  return budget;
}

bool admit_entity_reference(EntityBudget* budget, xmlParserCtxt* parser, xmlEntity* entity) {
  if (budget->exceeded)
    return false;
  xmlParserCtxt* document = budget->document_context;
  try {
    // The parser's own lookups pass it as their context, for the document and for the text of
    // an entity parsed on its own alike.
    if (parser == document && document->depth == 0)
      budget->expanded += expanded_size(*budget, document->myDoc, entity, 0);
    budget->joined += text_to_join(*parser);
  } catch (...) {  // Only the table of sizes can fail, for want of memory.
    budget->out_of_memory = true;
    budget->exceeded = true;
  }
  if (!budget->exceeded && budget->expanded <= budget->expanded_budget &&
      budget->joined <= budget->joined_budget)
    return true;
  budget->exceeded = true;
  if (document->input != nullptr) {
    budget->line = document->input->line;
    budget->column = document->input->col;
  }
  if (parser != document)
    halt_parser(parser);
  halt_parser(document);
  return false;
}

std::string entity_budget_reason(const EntityBudget& budget) {
  if (budget.expanded > budget.expanded_budget)
    return "The document's entity references stand for more than " +
           std::to_string(budget.expanded_budget) +
           " bytes of text, more than this program expands.\n";
  return "Joining the text of the document's entity references copies more than " +
         std::to_string(budget.joined_budget) + " bytes, more than this program does.\n";
}
