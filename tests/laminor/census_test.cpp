#include "laminor/census.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/dir_search.h"
#include "laminor/definition_fixture.h"
#include "laminor/freshness.h"
#include "xml/xml_document.h"

namespace {

TEST(CensusTest, CountsTheWalkAndWhatIsSelected) {
  struct Case {
    std::vector<std::string> part_ids;
    std::vector<std::string> options;
    uint64_t combinations;
    uint64_t selected;
  };
  const Case kCases[] = {
      {{}, {}, 0, 0},                                       // No part: no combination.
      {{"0", "1", "2"}, {}, 3, 3},                          // Every one is selected.
      {{"0", "1", "0", "2"}, {"--shard=1/2"}, 4, 1},        // Only the last "0", at position 2.
      {{"0", "1", "0", "2"}, {"--only=*+0"}, 4, 1},         // The file of both "0" once.
      {{"0", "1", "0", "2"}, {}, 4, 4},                     // A whole run renders both.
      {{"0", "1", "2"}, {"--only=nothing"}, 3, 0},          // None.
      {{"0", "1", "2"}, {"--format=png", "--list"}, 3, 3},  // Named as PNG files, all the same.
  };
  CodePageGuard guard(CodePage::utf8);
  for (const Case& c : kCases) {
    ScratchFolder folder;
    write_definition(c.part_ids);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    const RunOptions options = parse_command_line(arguments).options;
    const XmlDocument definition("define.xml");
    DirectoryListings listings;
    FreshnessCheck freshness(options, &listings);
    const Selection selection(options, definition, &freshness);
    const WalkCensus census = take_census(definition, {}, selection, options.format);
    EXPECT_EQ(census.combinations, c.combinations) << testing::PrintToString(c.options);
    EXPECT_EQ(census.selected, c.selected) << testing::PrintToString(c.options);
  }
}

// The census plans on its own copy: the defaults that planning adds to a layer set are not in
// the caller's catalogue afterwards.
TEST(CensusTest, LeavesTheCallersCatalogueAsItWas) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition({"0", "1"}, "p.png", {"veil.png"});
  const RunOptions options = parse_command_line({"define.xml", "layers.xml"}).options;
  const XmlDocument definition("define.xml");
  DirectoryListings listings;
  FreshnessCheck freshness(options, &listings);
  const Selection selection(options, definition, &freshness);
  LayerSetCatalogue catalogue;
  catalogue.sets.push_back({{"p.png", 0}});
  EXPECT_EQ(take_census(definition, catalogue, selection, options.format).selected, 2u);
  EXPECT_EQ(catalogue.sets, (std::vector<LayerSet>{{{"p.png", 0}}}));
}

}  // namespace
