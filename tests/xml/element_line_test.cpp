// The line an element comes from: its start tag, past 65535 too, and for an element of an
// entity's replacement text the line of the reference.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/code_page_guard.h"
#include "xml/xml_document.h"

namespace {

// The line of every element with an id, by id.
std::map<std::string, long> lines_by_id(const XmlDocument& document) {
  std::map<std::string, long> lines;
  for (const XmlNode& element : document.select_nodes("//*[@id]"))
    lines[attribute_text(element, "id")] = element_line(element);
  return lines;
}

std::unique_ptr<XmlDocument> parsed(const std::string& text) {
  XmlParseFailure failure;
  std::unique_ptr<XmlDocument> document = XmlDocument::parse("lines.xml", text, &failure);
  EXPECT_NE(document, nullptr) << failure.reason;
  return document;
}

TEST(ElementLineTest, ElementsKeepTheLineOfTheirStartTag) {
  CodePageGuard code_page(CodePage::utf8);
  const std::string text =
      "<?xml version='1.0'?>\n"                                   // 1
      "<!DOCTYPE r [\n"                                           // 2
      "<!ENTITY part \"<m id='from-entity'/>\">\n"                // 3
      "]>\n"                                                      // 4
      "<r id='root'>\n"                                           // 5
      "<!-- <m id='in-comment'/> -->\n"                           // 6
      "<![CDATA[<m id='in-cdata'/>]]>\n"                          // 7
      "  <m id='two-lines'\n"                                     // 8
      "     class='x'/>\n"                                        // 9: the tag ends here
      "  &part;\n"                                                // 10
      "  <m id='after'/>\n"                                       // 11
      "  <q id='holder'>&part;</q>\n"                             // 12: a second copy
      + std::string(70000, '\n') +                                // lines 13 to 70012
      "  <m id='far'/><m id='far-too'><m id='far-inner'/></m>\n"  // 70013
      "</r>\n";
  const std::unique_ptr<XmlDocument> document = parsed(text);
  ASSERT_NE(document, nullptr);
  const std::map<std::string, long> expected = {
      {"root", 5},    {"two-lines", 9}, {"from-entity", 12}, {"after", 11},
      {"holder", 12}, {"far", 70013},   {"far-too", 70013},  {"far-inner", 70013},
  };
  // Elements from the two references both carry the id "from-entity": the map keeps the last.
  std::map<std::string, long> lines = lines_by_id(*document);
  EXPECT_EQ(lines, expected);
  // The first copy stands at the reference on line 10.
  const XmlNodeList copies = document->select_nodes("//m[@id='from-entity']");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(element_line(copies.front()), 10);
  EXPECT_EQ(element_line(copies.back()), 12);
  EXPECT_THROW(element_line(XmlNode()), XmlError);
}

}  // namespace
