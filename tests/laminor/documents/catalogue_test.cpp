#include "laminor/documents/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "xml/xml_document.h"

namespace {

// A layer list document written to a temporary file and loaded.
class LayerList {
 public:
  explicit LayerList(const std::string& xml) {
    char pattern[] = "/tmp/catalogue_test_XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary) << xml;
    document_ = std::make_unique<XmlDocument>(path_);
  }
  ~LayerList() {
    document_.reset();
    unlink(path_.c_str());
  }
  const XmlDocument& document() const { return *document_; }

 private:
  std::string path_;
  std::unique_ptr<XmlDocument> document_;
};

TEST(CatalogueTest, SetsAndZValuesAsTheDocumentGivesThem) {
  LayerList list(R"(<layers>
  <layerset>
    <layer src="abc.png" z="abc"/>
    <layer src="empty.png" z=""/>
    <layer src="space.png" z=" 7"/>
    <layer src="px.png" z="12px"/>
    <layer src="minus.png" z="-1"/>
    <layer src="none.png"/>
    <layer z="5"/>
    <layer src="twice.png" z="3"/>
    <layer src="twice.png" z="8"/>
    <layer src="Body.png" z="1"/>
    <layer src="body.png" z="2"/>
    <layer src="big.png" z="4294967296"/>
    <layer src="small.png" z="-3000000000"/>
    <layer src="shared.png" z="10"/>
  </layerset>
  <layerset/>
  <layerset>
    <layer src="shared.png" z="30"/>
    <layer src="third.png" z="1000"/>
    <deeper><layer src="deep.png" z="1"/></deeper>
  </layerset>
  <group><layerset><layer src="nested.png" z="1"/></layerset></group>
</layers>)");
  LayerSetCatalogue catalogue = build_catalogue(list.document());
  ASSERT_EQ(catalogue.sets.size(), 3u);

  struct Case {
    const char* src;
    uint32_t z;
  };
  const Case first_set[] = {
      {"abc.png", 0},             // No digits.
      {"empty.png", 0},           // Empty text.
      {"space.png", 7},           // Leading white space is skipped.
      {"px.png", 12},             // Digits up to the first other byte.
      {"minus.png", 4294967295},  // -1 as its 32-bit pattern.
      {"none.png", 0},            // No z attribute.
      {"", 5},                    // No src attribute: the empty name.
      {"twice.png", 8},           // The later of two entries wins.
      {"Body.png", 1},            // Names are compared byte for byte.
      {"body.png", 2},
      {"big.png", 2147483647},    // Beyond the 32-bit range: saturated at 2^31 - 1.
      {"small.png", 2147483648},  // Below it: saturated at -2^31, kept as its pattern.
      {"shared.png", 10},
  };
  const LayerSet& first = catalogue.sets[0];
  EXPECT_EQ(first.size(), std::size(first_set));
  for (const Case& c : first_set) {
    auto found = first.find(c.src);
    ASSERT_NE(found, first.end()) << c.src;
    EXPECT_EQ(found->second, c.z) << c.src;
  }
  EXPECT_TRUE(catalogue.sets[1].empty());  // An empty set keeps its place.
  // Only layer children of a layerset child of the root element are read.
  EXPECT_EQ(catalogue.sets[2], (LayerSet{{"shared.png", 30}, {"third.png", 1000}}));

  EXPECT_EQ(find_layer_set(catalogue, "shared.png"), &catalogue.sets[0]);  // The first set wins.
  EXPECT_EQ(find_layer_set(catalogue, "third.png"), &catalogue.sets[2]);
  EXPECT_EQ(find_layer_set(catalogue, "BODY.png"), nullptr);
  EXPECT_EQ(find_layer_set(catalogue, "deep.png"), nullptr);
  EXPECT_EQ(find_layer_set(catalogue, "nested.png"), nullptr);
}

TEST(CatalogueTest, ZOfAddsAMissingNameThatLaterSearchesFind) {
  LayerList list(R"(<layers>
  <layerset><layer src="a.png" z="4"/></layerset>
  <layerset><layer src="b.png" z="6"/></layerset>
</layers>)");
  LayerSetCatalogue catalogue = build_catalogue(list.document());
  ASSERT_EQ(catalogue.sets.size(), 2u);
  EXPECT_EQ(find_layer_set(catalogue, "new.png"), nullptr);

  LayerSet& second = catalogue.sets[1];
  EXPECT_EQ(z_of(second, "b.png"), 6u);
  EXPECT_EQ(z_of(second, "new.png"), 0u);
  EXPECT_EQ(find_layer_set(catalogue, "new.png"), &second);
  EXPECT_EQ(second, (LayerSet{{"b.png", 6}, {"new.png", 0}}));
  // An earlier set that gains the name then wins.
  EXPECT_EQ(z_of(catalogue.sets[0], "new.png"), 0u);
  EXPECT_EQ(find_layer_set(catalogue, "new.png"), &catalogue.sets[0]);
}

TEST(CatalogueTest, ARootWithoutLayerSetsGivesAnEmptyCatalogue) {
  LayerList list("<layerset><layer src=\"a.png\" z=\"1\"/></layerset>");
  LayerSetCatalogue catalogue = build_catalogue(list.document());
  EXPECT_TRUE(catalogue.sets.empty());
  EXPECT_EQ(find_layer_set(catalogue, "a.png"), nullptr);
}

}  // namespace
