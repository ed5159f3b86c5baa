/*
 * Checks how the root element's attributes select a document model and the alpha setting, and at
 * which definition levels each model reads defaults. The attribute cases parse a one-element
 * document through root_with and pass it to the functions under test.
 */
#include "laminor/models/document_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/xml_document.h"

namespace {

// The text is pasted right after the element name, so a non-empty one must begin with its own
// space.
std::unique_ptr<XmlDocument> root_with(const std::string& attributes) {
  XmlParseFailure failure;
  return XmlDocument::parse("define.xml", "<define" + attributes + "/>", &failure);
}

// Only the exact words count; the raw values are there for a check to report.
TEST(DocumentModelTest, TheRootDeclaresTheModelAndTheAlpha) {
  struct Case {
    const char* attributes;
    const DocumentModel& (*model)();
    bool straight;
  };
  const Case kCases[] = {
      {"", designed_model, false},
      {R"( model="layered")", layered_model, false},
      {R"( model="Layered")", designed_model, false},
      {R"( model=" layered")", designed_model, false},
      {R"( model="")", designed_model, false},
      {R"( alpha="straight")", designed_model, true},
      {R"( alpha="premultiplied" model="layered")", layered_model, false},
      {R"( alpha="STRAIGHT")", designed_model, false},
      // Entities are substituted as everywhere in the document.
      {R"( model="&#108;ayered" alpha="straigh&#116;")", layered_model, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attributes);
    const std::unique_ptr<XmlDocument> document = root_with(c.attributes);
    ASSERT_NE(document, nullptr);
    // Comparing addresses demands the very same object, so an equal copy of the model would fail.
    EXPECT_EQ(&declared_model(*document), &c.model());
    EXPECT_EQ(declares_straight_alpha(*document), c.straight);
  }
  // The parsed document is a temporary that lives until the statement ends, so the comparison
  // finishes before it is destroyed.
  EXPECT_EQ(model_attribute(*root_with(R"( model="Layered")")), "Layered");
  EXPECT_EQ(alpha_attribute(*root_with(R"( alpha="none")")), "none");
  EXPECT_EQ(model_attribute(*root_with("")), "");
}

TEST(DocumentModelTest, WhichLevelsEachModelReadsDefaultsAt) {
  for (DefinitionLevel level :
       {DefinitionLevel::character, DefinitionLevel::size, DefinitionLevel::pose,
        DefinitionLevel::outfit, DefinitionLevel::hairstyle}) {
    EXPECT_TRUE(layered_model().reads_defaults_at(level));
    // The expected value is itself a comparison: true for pose, false for the other four levels.
    EXPECT_EQ(designed_model().reads_defaults_at(level), level == DefinitionLevel::pose);
  }
}

}  // namespace
