// How many combinations a definition makes, worked out without walking it, and the runs that
// keep state for each combination refusing a definition that makes too many.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "laminor/layer_fixture.h"
#include "laminor/models/combination_count.h"
#include "xml/xml_document.h"

namespace {

namespace fs = std::filesystem;

// A definition (UTF-8) with one character, size, pose and outfit, and under the outfit one
// hairstyle (on line 3) per entry of `hairstyles`: that many part groups of that many parts,
// each part drawing p.bmp. The root declares the layered model when `layered`.
std::string definition(const std::vector<std::vector<int>>& hairstyles, bool layered) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root") +
                    (layered ? " model=\"layered\"" : "") +
                    "><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
                    "<meta class=\"ポーズ\" id=\"1\"><meta class=\"服装\" id=\"u\">\n";
  for (size_t h = 0; h < hairstyles.size(); ++h) {
    xml += "<meta class=\"髪型\" id=\"h" + std::to_string(h) + "\">";
    for (size_t g = 0; g < hairstyles[h].size(); ++g) {
      xml += "<meta class=\"g" + std::to_string(g) + "\">";
      for (int p = 0; p < hairstyles[h][g]; ++p)
        xml += "<meta id=\"" + std::to_string(p) + "\" src=\"p\"/>";
      xml += "</meta>";
    }
    xml += "</meta>\n";
  }
  return xml + "</meta></meta></meta></meta></root>\n";
}

TEST(CombinationCountTest, TheProductIsWorkedOutPerHairstyle) {
  struct Case {
    std::vector<std::vector<int>> hairstyles;
    bool layered;
    uint64_t most;
    uint64_t total;
    long line;  // 0: within `most`
    uint64_t hairstyle;
  };
  const std::vector<int> twelve_of_ten(12, 10);
  const std::vector<int> twenty_of_ten(20, 10);
  const Case kCases[] = {
      {{{2, 3}, {4}}, false, 100, 9, 0, 0},     // Designed: the sum of the parts.
      {{{2, 0, 3}, {4}}, true, 100, 10, 0, 0},  // Layered: empty groups are left out.
      {{{0, 0}}, true, 100, 0, 0, 0},           // No part: no combination.
      {{{2, 3}, {4}}, true, 9, 10, 4, 4},       // The second hairstyle passes 9.
      {{twelve_of_ten}, true, 1000000, 1000000000000, 3, 1000000000000},
      {{twenty_of_ten}, true, 1000000, UINT64_MAX, 3, UINT64_MAX},  // Past 64 bits.
      {{twelve_of_ten}, false, 1000000, 120, 0, 0},                 // Designed: 120 parts.
  };
  for (const Case& c : kCases) {
    ScratchFolder folder;
    write_file("define.xml", definition(c.hairstyles, c.layered));
    const CombinationCount count = count_combinations(XmlDocument("define.xml"), c.most);
    EXPECT_EQ(count.total, c.total);
    EXPECT_EQ(count.hairstyle_line, c.line);
    EXPECT_EQ(count.hairstyle_combinations, c.hairstyle);
  }
}

void write_set(const std::vector<std::vector<int>>& hairstyles) {
  write_file("define.xml", definition(hairstyles, true));
  write_file("layers.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root/>\n");
  write_file("p.bmp", bmp_file({{{10, 20, 30, 255}}}, 4));
  write_file("p+description.txt", hot_spot(0, 0));
}

// A layered hairstyle of 12 groups of 10 parts makes 10^12 combinations: every run that keeps
// state for each of them says so in one line before it makes anything, with status 255.
TEST(RunCombinationLimitTest, RunsThatKeepStatePerCombinationRefuseAnExplodingProduct) {
  ScratchFolder folder;
  write_set({std::vector<int>(12, 10)});
  const std::string line =
      "laminor: define.xml:3: this hairstyle makes 1000000000000 combinations, more than "
      "--max-combinations=1000000 allows a run that keeps state for each combination\n";
  const std::vector<std::vector<std::string>> kStateful = {
      {"-u"},
      {"--manifest"},
      {"--list"},
      {"--check"},
      {"--canvas=pose"},
      {"--progress"},
      {"--only=x*"},
      {"--shard=1/2"},
      {"-u", "--manifest", "--atlas"},
      {"--merge-manifests=2"},
  };
  for (const std::vector<std::string>& options : kStateful) {
    SCOPED_TRACE(options.front());
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    ProcessOptions limits;
    limits.alarm_seconds = 60;
    limits.cap_memory = true;
    const ProcessResult run = run_process(LAMINOR_PATH, arguments, kUtf8Locale, limits);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists("merged"));
  }
  // A larger limit lets the count through: the second hairstyle passes it, and is named.
  write_set({{10, 10}, {10, 10, 10}});
  const ProcessResult run = run_process(
      LAMINOR_PATH, {"--list", "--max-combinations=1000", "define.xml", "layers.xml"}, kUtf8Locale);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "laminor: define.xml:4: with this hairstyle (1000 combinations) the definition makes "
            "1100 combinations, more than --max-combinations=1000 allows a run that keeps state "
            "for each combination\n");
}

// A plain run keeps no state per combination: it renders as it walks, whatever the limit.
TEST(RunCombinationLimitTest, APlainRunIsNeverRefused) {
  ScratchFolder folder;
  write_set({{3, 3}});
  const ProcessResult plain =
      run_process(LAMINOR_PATH, {"--max-combinations=2", "define.xml", "layers.xml"}, kUtf8Locale);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(fs::exists("merged"));
  const ProcessResult listed = run_process(
      LAMINOR_PATH, {"--list", "--max-combinations=9", "define.xml", "layers.xml"}, kUtf8Locale);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out, "");
}

}  // namespace
