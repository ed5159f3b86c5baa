#include "laminor/plan/selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/dir_search.h"
#include "laminor/definition_fixture.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/walk.h"
#include "laminor/plan/run_plan.h"
#include "xml/xml_document.h"

namespace {

namespace fs = std::filesystem;

// Positions 0 to 4 of the walk: parts "0", "1", "0" again (the same output name as position
// 0), "2", and one whose name climbs out of merged/.
const std::vector<std::string> kPartIds = {"0", "1", "0", "2", "/../../x"};

constexpr Wanted N = Wanted::nothing;
constexpr Wanted P = Wanted::picture;
constexpr Wanted T = Wanted::thumbnail;

// What the output folder holds for position 1 before the run.
enum Fresh {
  kNothing,         // no files
  kPicture,         // its picture is up to date
  kThumbnail,       // and has its thumbnail, made after it
  kOlderThumbnail,  // and has a thumbnail older than the picture
};

// The part's files, and the picture of position 1 written after them with its record in the
// build log (as an update that wrote it leaves it), with its thumbnail as `fresh` says.
void write_fresh_picture(Fresh fresh) {
  write_file("p.bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
  write_file("p+description.txt", hot_spot(0, 0));
  write_file("merged/A+L+1+u+h+g+1.bmp", std::string("BM"));
  const auto picture_time = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time("merged/A+L+1+u+h+g+1.bmp", picture_time);
  {
    const RunOptions update = parse_command_line({"-u", "define.xml", "layers.xml"}).options;
    DirectoryListings listings;
    FreshnessCheck log(update, &listings);
    LayerSetCatalogue catalogue;
    RunPlan plan(update.format);
    plan_walk(XmlDocument("define.xml"), catalogue, nullptr, &plan);
    ASSERT_EQ(log.picture_written(plan.plan(1), CompositeLayout{}), 0);
    Report report;
    log.finish(&report);
  }
  if (fresh < kThumbnail)
    return;
  write_file("merged/thumbnails/A+L+1+u+h+g+1.png", std::string("png"));
  fs::last_write_time(
      "merged/thumbnails/A+L+1+u+h+g+1.png",
      picture_time + (fresh == kThumbnail ? std::chrono::seconds(1) : -std::chrono::seconds(1)));
}

// What `options` want of every combination of the walk, and the plans as marked.
std::vector<Wanted> wanted_all(const RunOptions& options, std::vector<CombinationPlan>* marked) {
  const XmlDocument definition("define.xml");
  DirectoryListings listings;
  FreshnessCheck freshness(options, &listings);
  const Selection selection(options, &freshness);
  LayerSetCatalogue catalogue;
  RunPlan run_plan(options.format);
  plan_walk(definition, catalogue, nullptr, &run_plan);
  if (selection.selects())
    run_plan.mark_last_of_files();
  std::vector<Wanted> wanted;
  for (uint64_t at = run_plan.begin(); at < run_plan.end(); ++at) {
    CombinationPlan plan = run_plan.plan(at);
    wanted.push_back(selection.wanted(run_plan.entry(at), at, run_plan.combination(at), plan));
    selection.mark(wanted.back(), &plan);
    marked->push_back(plan);
  }
  return wanted;
}

TEST(SelectionTest, WhatEachOptionWants) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    Fresh fresh;
    std::vector<Wanted> wanted;
  };
  const Case kCases[] = {
      // A run that selects nothing renders every combination, the repeated name twice.
      {"every combination", {}, kNothing, {P, P, P, P, P}},
      {"the gallery alone renders all", {"--gallery"}, kThumbnail, {P, P, P, P, P}},
      {"keep going renders all", {"-k"}, kNothing, {P, P, P, P, P}},
      // Of the repeated name only the last (position 2) is rendered, by its own shard.
      {"shard 1 of 2", {"--shard=1/2"}, kNothing, {N, N, P, N, P}},
      {"shard 2 of 2", {"--shard=2/2"}, kNothing, {N, P, N, P, N}},
      {"shard 3 of 3", {"--shard=3/3"}, kNothing, {N, N, P, N, N}},
      // --only takes each file once too, at its last combination.
      {"only, as a wildcard", {"--only=*+0"}, kNothing, {N, N, P, N, N}},
      {"only, several", {"--only=A+L+1+u+h+g+1", "--only=*2"}, kNothing, {N, P, N, P, N}},
      // A name that leaves merged/ is taken where it stands, so that the run fails there.
      {"only takes a name that leaves merged/", {"--only=*x"}, kNothing, {N, N, N, N, P}},
      {"only with a shard", {"--only=*+0", "--shard=1/2"}, kNothing, {N, N, P, N, N}},
      {"list takes each file once", {"--list"}, kNothing, {N, P, P, P, P}},
      {"update without pictures", {"-u"}, kNothing, {N, P, P, P, P}},
      {"update with one up to date", {"-u"}, kPicture, {N, N, P, P, P}},
      {"update, the gallery lacking its thumbnail", {"-u", "--gallery"}, kPicture, {N, T, P, P, P}},
      {"update, the gallery with its thumbnail", {"-u", "--gallery"}, kThumbnail, {N, N, P, P, P}},
      {"update, the gallery with a thumbnail older than its picture",
       {"-u", "--gallery"},
       kOlderThumbnail,
       {N, T, P, P, P}},
      {"the gallery alone renders all", {"--gallery"}, kThumbnail, {P, P, P, P, P}},
  };
  CodePageGuard guard(CodePage::utf8);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    write_definition(kPartIds);
    write_file("layers.xml", std::string("<root/>"));
    if (c.fresh != kNothing)
      write_fresh_picture(c.fresh);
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
  write_fresh_picture(kPicture);
  const ParsedCommandLine command_line =
      parse_command_line({"-u", "--gallery", "--format=png", "define.xml", "layers.xml"});
  std::vector<CombinationPlan> marked;
  wanted_all(command_line.options, &marked);
  ASSERT_EQ(marked.size(), 5u);
  // As PNG, position 1's picture is missing too: nothing is up to date.
  EXPECT_EQ(marked[0].thumbnail_path, "");  // Not the last of its file: not wanted.
  EXPECT_EQ(marked[2].thumbnail_path, "merged/thumbnails/A+L+1+u+h+g+0.png");
  EXPECT_TRUE(marked[2].write_picture);
  EXPECT_EQ(marked[4].thumbnail_path, "");
  EXPECT_TRUE(marked[4].write_picture);

  const ParsedCommandLine bmp = parse_command_line({"-u", "--gallery", "define.xml", "layers.xml"});
  marked.clear();
  wanted_all(bmp.options, &marked);
  EXPECT_EQ(marked[1].thumbnail_path, "merged/thumbnails/A+L+1+u+h+g+1.png");
  EXPECT_FALSE(marked[1].write_picture);
  EXPECT_TRUE(marked[3].write_picture);
}

// Names are compared as the file they reach: however a name spells its separators, only the
// last combination of the file is taken, and its thumbnail has one place.
TEST(SelectionTest, NamesThatReachOneFileAreOneFile) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition({"q/r", "q\\r", "q//r", "q/./r", "s"});
  write_file("layers.xml", std::string("<root/>"));
  struct Case {
    std::vector<std::string> arguments;
    std::vector<Wanted> wanted;
  };
  const Case kCases[] = {
      {{"--shard=1/2"}, {N, N, N, N, P}},   {{"--shard=2/2"}, {N, N, N, P, N}},
      {{"--list"}, {N, N, N, P, P}},        {{"--only=*r"}, {N, N, N, P, N}},
      {{"--only=*q\\r"}, {N, N, N, N, N}},  // The file is spelt as its last combination spells it.
      {{"--only=*q/./r"}, {N, N, N, P, N}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    std::vector<CombinationPlan> marked;
    EXPECT_EQ(wanted_all(parse_command_line(arguments).options, &marked), c.wanted);
  }
  for (const char* name : {"merged/A+L+1+u+h+g+q\\r.bmp", "merged/A+L+1+u+h+g+q//./r.bmp"})
    EXPECT_EQ(thumbnail_path(name), "merged/thumbnails/A+L+1+u+h+g+q%2Fr.png") << name;
}

// A shard keeps its build log without --update: the record of a picture holds its inputs as
// they were when its combination was selected, so that an input changed while the picture was
// rendered is changed for the next update.
TEST(SelectionTest, AShardRecordsTheInputsItSelectedWith) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition(kPartIds);
  write_file("layers.xml", std::string("<root/>"));
  write_file("p.bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
  write_file("p+description.txt", hot_spot(0, 0));
  const XmlDocument definition("define.xml");
  LayerSetCatalogue catalogue;
  RunPlan run_plan(OutputFormat::bmp);
  plan_walk(definition, catalogue, nullptr, &run_plan);
  run_plan.mark_last_of_files();
  {
    const RunOptions shard =
        parse_command_line({"--shard=2/2", "define.xml", "layers.xml"}).options;
    DirectoryListings listings;
    FreshnessCheck log(shard, &listings);
    const Selection selection(shard, &log);
    const CombinationPlan plan = run_plan.plan(1);
    ASSERT_EQ(selection.wanted(run_plan.entry(1), 1, run_plan.combination(1), plan), P);
    // The part changes while the picture is rendered from it as it was.
    write_file("p.bmp", bmp_file({{{9, 2, 3, 255}}}, 4));
    write_file("merged/A+L+1+u+h+g+1.bmp", std::string("BM"));
    ASSERT_EQ(log.picture_written(plan, CompositeLayout{}), 0);
    Report report;
    log.finish(&report);
  }
  const RunOptions update = parse_command_line({"-u", "define.xml", "layers.xml"}).options;
  DirectoryListings listings;
  FreshnessCheck check(update, &listings);
  EXPECT_FALSE(check.up_to_date(run_plan.plan(1)));
}

}  // namespace
