/*
 * Reads two attributes off the definition document's root element and compares alpha byte for
 * byte, so "Straight" does not count as straight.
 */
#include "laminor/documents/definition_model.h"

#include "xml/xml_document.h"

std::string model_attribute(const XmlDocument& definition) {
  return attribute_text(definition.document_element(), "model");
}

std::string alpha_attribute(const XmlDocument& definition) {
  return attribute_text(definition.document_element(), "alpha");
}

bool declares_straight_alpha(const XmlDocument& definition) {
  return alpha_attribute(definition) == kStraightAlphaValue;
}
