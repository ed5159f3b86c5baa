#include "laminor/plan/census.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/dir_search.h"
#include "laminor/definition_fixture.h"
#include "laminor/plan/freshness.h"
#include "laminor/plan/run_plan.h"
#include "laminor/plan/selection.h"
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
    const Selection selection(options, &freshness);
    LayerSetCatalogue catalogue;
    RunPlan plan(options.format);
    plan_walk(definition, catalogue, nullptr, &plan);
    if (selection.selects())
      plan.mark_last_of_files();
    for (uint64_t at = plan.begin(); at < plan.end(); ++at)
      plan.entry(at).wanted =
          selection.wanted(plan.entry(at), at, plan.combination(at), plan.plan(at));
    const WalkCensus census = take_census(plan);
    EXPECT_EQ(census.combinations, c.combinations) << testing::PrintToString(c.options);
    EXPECT_EQ(census.selected, c.selected) << testing::PrintToString(c.options);
  }
}

// The plan is made once: the defaults that planning adds to a layer set are in the run's
// catalogue once, whatever later counts or selects.
TEST(CensusTest, ThePlanAddsToTheCatalogueOnce) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition({"0", "1"}, "p.png", {"veil.png"});
  const RunOptions options = parse_command_line({"define.xml", "layers.xml"}).options;
  const XmlDocument definition("define.xml");
  LayerSetCatalogue catalogue;
  catalogue.sets.push_back({{"p.png", 0}});
  RunPlan plan(options.format);
  plan_walk(definition, catalogue, nullptr, &plan);
  EXPECT_EQ(take_census(plan).selected, 2u);
  EXPECT_EQ(catalogue.sets, (std::vector<LayerSet>{{{"p.png", 0}, {"veil.png", 0}}}));
}

}  // namespace
