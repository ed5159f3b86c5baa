/*
 * Checks how the root element of a definition document selects the model and the kind of alpha,
 * and at which levels each model reads defaults. The documents are built as strings and parsed
 * directly; the interpreted values are compared first, then the raw attribute text behind them.
 */
#include "laminor/definition_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/xml_document.h"

namespace {

// A non-empty `attributes` must begin with a space, since it is pasted straight after the element
// name, which would otherwise run on into "definemodel".
std::unique_ptr<XmlDocument> root_with(const std::string& attributes) {
  XmlParseFailure failure;
  return XmlDocument::parse("define.xml", "<define" + attributes + "/>", &failure);
}

// Only the exact words count; the raw values are there for a check to report.
TEST(DefinitionModelTest, TheRootDeclaresTheModelAndTheAlpha) {
  struct Case {
    const char* attributes;
    DefinitionModel model;
    bool straight;
  };
  const Case kCases[] = {
      {"", DefinitionModel::designed, false},
      {R"( model="layered")", DefinitionModel::layered, false},
      {R"( model="Layered")", DefinitionModel::designed, false},
      {R"( model=" layered")", DefinitionModel::designed, false},
      {R"( model="")", DefinitionModel::designed, false},
      {R"( alpha="straight")", DefinitionModel::designed, true},
      {R"( alpha="premultiplied" model="layered")", DefinitionModel::layered, false},
      {R"( alpha="STRAIGHT")", DefinitionModel::designed, false},
      // Entities are substituted as everywhere in the document.
      {R"( model="&#108;ayered" alpha="straigh&#116;")", DefinitionModel::layered, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attributes);
    const std::unique_ptr<XmlDocument> document = root_with(c.attributes);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(declared_model(*document), c.model);
    EXPECT_EQ(declares_straight_alpha(*document), c.straight);
  }
  // A misspelt word comes back as written, although declared_model falls back to designed for it;
  // an absent attribute reads as empty.
  EXPECT_EQ(model_attribute(*root_with(R"( model="Layered")")), "Layered");
  EXPECT_EQ(alpha_attribute(*root_with(R"( alpha="none")")), "none");
  EXPECT_EQ(model_attribute(*root_with("")), "");
}

TEST(DefinitionModelTest, WhichLevelsEachModelReadsDefaultsAt) {
  for (DefinitionLevel level :
       {DefinitionLevel::character, DefinitionLevel::size, DefinitionLevel::pose,
        DefinitionLevel::outfit, DefinitionLevel::hairstyle}) {
    EXPECT_TRUE(reads_defaults_at(DefinitionModel::layered, level));
    // Designed expects true at the pose alone, one of the five levels.
    EXPECT_EQ(reads_defaults_at(DefinitionModel::designed, level), level == DefinitionLevel::pose);
  }
}

}  // namespace
