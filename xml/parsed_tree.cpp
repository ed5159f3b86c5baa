#include "xml/parsed_tree.h"

#include <cstdint>
#include <string>

#include "xml/xml_document.h"

// Where an element's line is kept: libxml2 keeps lines only up to 65535 in the node, and none
// for elements that come from an entity's replacement text. An element's psvi field serves
// nothing else in a document that is never validated against a schema.
void keep_line(xmlNode* element, long line) {
  element->psvi = reinterpret_cast<void*>(static_cast<intptr_t>(line));
}
long kept_line(const xmlNode* element) {
  return static_cast<long>(reinterpret_cast<intptr_t>(element->psvi));
}

// The text of the nodes from `first` through `last` (or to the end of the sibling list when
// `last` is null): text as it stands, an entity reference as "&name;".
std::string literal_text(const xmlNode* first, const xmlNode* last) {
  std::string text;
  for (const xmlNode* node = first; node != nullptr; node = node->next) {
    if (node->type == XML_ENTITY_REF_NODE) {
      text += '&';
      text += as_chars(node->name);
      text += ';';
    } else if (node->content != nullptr) {
      text += as_chars(node->content);
    }
    if (node == last)
      break;
  }
  return text;
}

namespace {

bool holds_reference(const xmlNode* children) {
  for (const xmlNode* child = children; child != nullptr; child = child->next)
    if (child->type == XML_ENTITY_REF_NODE)
      return true;
  return false;
}

xmlNode* new_text(xmlDoc* document, const std::string& text) {
  xmlNode* node = xmlNewDocText(document, as_xml_chars(text.c_str()));
  if (node == nullptr)
    throw XmlError(kXmlErrorOutOfMemory, "cannot allocate an XML text node");
  return node;
}

// The line at which the document's text before `node` ends: that of the text node before it
// (the parser gives a text node the line where the text ends), of the element before it, or of
// its parent.
long line_before(const xmlNode* node) {
  for (const xmlNode* before = node->prev; before != nullptr; before = before->prev) {
    if (before->type == XML_ELEMENT_NODE && kept_line(before) > 0)
      return kept_line(before);
    if (before->type == XML_TEXT_NODE && before->line > 0)
      return xmlGetLineNo(before);
  }
  for (const xmlNode* parent = node->parent; parent != nullptr && parent->type == XML_ELEMENT_NODE;
       parent = parent->parent) {
    if (kept_line(parent) > 0)
      return kept_line(parent);
  }
  return 0;
}

}  // namespace

// Turns every entity reference left in the tree, in element content and in attribute values,
// into plain text "&name;". The parser substitutes every entity it knows, so these are
// references to entities declared nowhere that it reads (in an external DTD, say); reading a
// value or evaluating XPath then gives the reference as it is written.
void neutralise_entity_references(xmlDoc* document) {
  xmlNode* node = document->children;
  while (node != nullptr) {
    if (node->type == XML_ENTITY_REF_NODE) {
      xmlNode* text = new_text(document, literal_text(node, node));
      xmlReplaceNode(node, text);
      xmlFreeNode(node);
      node = text;
    }
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttr* attribute = node->properties; attribute != nullptr;
           attribute = attribute->next) {
        if (!holds_reference(attribute->children))
          continue;
        xmlNode* text = new_text(document, literal_text(attribute->children));
        xmlFreeNodeList(attribute->children);
        attribute->children = text;
        attribute->last = text;
        text->parent = reinterpret_cast<xmlNode*>(attribute);
      }
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == reinterpret_cast<xmlNode*>(document))
        node = nullptr;
    }
    if (node != nullptr)
      node = node->next;
  }
}

// Gives a line to the elements that have none: the copies of an entity's replacement text that
// the parser makes for every reference after the first. Each takes the line of the document's
// text just before it, where the reference stands.
void settle_copied_lines(xmlDoc* document) {
  xmlNode* node = xmlDocGetRootElement(document);
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE && kept_line(node) == 0)
      keep_line(node, line_before(node));
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == nullptr || node->type != XML_ELEMENT_NODE)
        node = nullptr;
    }
    if (node != nullptr)
      node = node->next;
  }
}
