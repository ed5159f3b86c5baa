#pragma once

// What the parse leaves in a document's tree, settled before anything reads it: entity
// references that nothing replaced become plain text, and every element keeps its line.

#include <libxml/tree.h>

#include <string>

/// libxml2's text as plain characters, and back.
inline const char* as_chars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}
inline const xmlChar* as_xml_chars(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

/// Keeps `line` as the line of `element` (libxml2 keeps lines only up to 65535, and none for
/// elements from an entity's replacement text); kept_line reads it back, 0 when none was kept.
void keep_line(xmlNode* element, long line);
long kept_line(const xmlNode* element);

/// The text of the nodes from `first` through `last` (or to the end of the sibling list when
/// `last` is null): text as it stands, an entity reference as "&name;".
std::string literal_text(const xmlNode* first, const xmlNode* last = nullptr);

/// Turns every entity reference left in the tree, in element content and in attribute values,
/// into plain text "&name;" (references to entities declared nowhere that the parser reads).
void neutralise_entity_references(xmlDoc* document);

/// Gives a line to the elements that have none (the copies of an entity's replacement text
/// after the first): the line of the document's text just before each.
void settle_copied_lines(xmlDoc* document);
