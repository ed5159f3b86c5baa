#include "laminor/selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/dir_search.h"
#include "laminor/catalogue.h"
#include "laminor/definition_fixture.h"
#include "laminor/output_format.h"
#include "laminor/walk.h"
#include "xml/xml_document.h"

namespace {

namespace fs = std::filesystem;

// Positions 0 to 4 of the walk: parts "0", "1", "0" again (the same output name as position
// 0), "2", and one whose name climbs out of merged/.
const std::vector<std::string> kPartIds = {"0", "1", "0", "2", "/../../x"};

constexpr Wanted N = Wanted::nothing;
constexpr Wanted P = Wanted::picture;
constexpr Wanted T = Wanted::thumbnail;

// The part's files, and the picture of position 1 written after them (its time set ahead, so
// that it is newer than every input), with its thumbnail when `thumbnail`.
void write_fresh_picture(bool thumbnail) {
  write_file("p.bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
  write_file("p+description.txt", hot_spot(0, 0));
  write_file("merged/A+L+1+u+h+g+1.bmp", std::string("BM"));
  fs::last_write_time("merged/A+L+1+u+h+g+1.bmp",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  if (thumbnail)
    write_file("merged/thumbnails/A+L+1+u+h+g+1.png", std::string("png"));
}

// What `options` want of every combination of the walk, and the plans as marked.
std::vector<Wanted> wanted_all(const RunOptions& options, std::vector<CombinationPlan>* marked) {
  const XmlDocument definition("define.xml");
  DirectoryListings listings;
  FreshnessCheck freshness(options, &listings);
  const Selection selection(options, definition, &freshness);
  LayerSetCatalogue catalogue;
  std::vector<Wanted> wanted;
  walk_combinations(definition, [&](const WalkedCombination& combination) {
    CombinationPlan plan =
        plan_combination(output_name(combination, options.format), combination.parts.front().source,
                         combination.defaults, catalogue);
    wanted.push_back(selection.wanted(wanted.size(), combination, plan));
    selection.mark(wanted.back(), &plan);
    marked->push_back(plan);
    return true;
  });
  return wanted;
}

TEST(SelectionTest, WhatEachOptionWants) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int fresh;  // 0: no files; 1: position 1 is up to date; 2: and has its thumbnail
    std::vector<Wanted> wanted;
  };
  const Case kCases[] = {
      {"every combination", {}, 0, {P, P, P, P, P}},
      // Of the repeated name only the last (position 2) is rendered, by its own shard.
      {"shard 1 of 2", {"--shard=1/2"}, 0, {N, N, P, N, P}},
      {"shard 2 of 2", {"--shard=2/2"}, 0, {N, P, N, P, N}},
      {"shard 3 of 3", {"--shard=3/3"}, 0, {N, N, P, N, N}},
      {"only, as a wildcard", {"--only=*+0"}, 0, {P, N, P, N, N}},
      {"only, several", {"--only=A+L+1+u+h+g+1", "--only=*2"}, 0, {N, P, N, P, N}},
      {"only never takes a name that leaves merged/", {"--only=*x"}, 0, {N, N, N, N, N}},
      {"only with a shard", {"--only=*+0", "--shard=1/2"}, 0, {N, N, P, N, N}},
      // Of the repeated name only the last (position 2) decides, and is rendered, with --update.
      {"update without pictures", {"-u"}, 0, {N, P, P, P, P}},
      {"update with one up to date", {"-u"}, 1, {N, N, P, P, P}},
      {"update, the gallery lacking its thumbnail", {"-u", "--gallery"}, 1, {N, T, P, P, P}},
      {"update, the gallery with its thumbnail", {"-u", "--gallery"}, 2, {N, N, P, P, P}},
      {"the gallery alone renders all", {"--gallery"}, 2, {P, P, P, P, P}},
  };
  CodePageGuard guard(CodePage::utf8);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    write_definition(kPartIds);
    write_file("layers.xml", std::string("<root/>"));
    if (c.fresh > 0)
      write_fresh_picture(c.fresh == 2);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    const ParsedCommandLine command_line = parse_command_line(arguments);
    ASSERT_TRUE(command_line.usable) << command_line.problem;
    std::vector<CombinationPlan> marked;
    EXPECT_EQ(wanted_all(command_line.options, &marked), c.wanted);
  }
}

// Marking gives a wanted combination its thumbnail with the gallery (none for a name that
// leaves merged/) and writes the picture unless only the thumbnail is wanted.
TEST(SelectionTest, MarkingFollowsWhatIsWanted) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition(kPartIds);
  write_file("layers.xml", std::string("<root/>"));
  write_fresh_picture(false);
  const ParsedCommandLine command_line =
      parse_command_line({"-u", "--gallery", "--format=png", "define.xml", "layers.xml"});
  std::vector<CombinationPlan> marked;
  wanted_all(command_line.options, &marked);
  ASSERT_EQ(marked.size(), 5u);
  // As PNG, position 1's picture is missing too: nothing is up to date.
  EXPECT_EQ(marked[2].thumbnail_path, "merged/thumbnails/A+L+1+u+h+g+0.png");
  EXPECT_TRUE(marked[2].write_picture);
  EXPECT_EQ(marked[0].thumbnail_path, "");  // Its name's last combination is position 2.
  EXPECT_EQ(marked[4].thumbnail_path, "");
  EXPECT_TRUE(marked[4].write_picture);

  const ParsedCommandLine bmp = parse_command_line({"-u", "--gallery", "define.xml", "layers.xml"});
  marked.clear();
  wanted_all(bmp.options, &marked);
  EXPECT_EQ(marked[1].thumbnail_path, "merged/thumbnails/A+L+1+u+h+g+1.png");
  EXPECT_FALSE(marked[1].write_picture);
  EXPECT_TRUE(marked[3].write_picture);
}

}  // namespace
