// The manifest's own rules: names in UTF-8 with U+FFFD for bytes the code page does not
// hold, the file names of whole runs and shards, and entries of one output name.

#include "laminor/outputs/manifest.h"

#include <gtest/gtest.h>

#include "common/code_page_guard.h"

namespace {

TEST(ManifestTest, NamesBecomeUtf8WithReplacementForBadBytes) {
  struct Case {
    CodePage page;
    std::string narrow, utf8;
    bool replaced;
  };
  const Case kCases[] = {
      {CodePage::cp932, "\x82\xA0+a", "\xE3\x81\x82+a", false},            // Hiragana A in CP932.
      {CodePage::cp932, "\x8E\x52\xFA\xB1\xFB\xFC", "山﨑髙", false},      // Lead bytes past 0xEF.
      {CodePage::cp932, "a\x82", "a\xEF\xBF\xBD", true},                   // A lead byte cut short.
      {CodePage::cp932, "\xA0z", "\xEF\xBF\xBDz", true},                   // 0xA0 is no character.
      {CodePage::utf8, "\xE3\x81\x82", "\xE3\x81\x82", false},             // Hiragana A in UTF-8.
      {CodePage::utf8, "x\xFFy\xC3", "x\xEF\xBF\xBDy\xEF\xBF\xBD", true},  // Stray bytes.
      {CodePage::utf8, "ab", "ab", false},
  };
  for (const Case& c : kCases) {
    CodePageGuard guard(c.page);
    bool replaced = false;
    EXPECT_EQ(manifest_text(c.narrow, &replaced), c.utf8) << c.narrow;
    EXPECT_EQ(replaced, c.replaced) << c.narrow;
  }
}

TEST(ManifestTest, FileNamesOfRunsAndShards) {
  EXPECT_EQ(manifest_file_name(1, 1), "manifest.json");
  EXPECT_EQ(manifest_file_name(3, 12), "manifest.3-of-12.json");
}

WalkedCombination combination(const std::string& part) {
  WalkedCombination walked;
  walked.ids = {"A", "L", "1", "u", "h"};
  walked.parts = {{"g", part, part + ".png"}};
  return walked;
}

// Of two combinations with one output name the later has the entry, at its position; a name
// with a byte the code page does not hold is written with U+FFFD and warned about once.
TEST(ManifestTest, TheLastCombinationOfANameHasItsEntry) {
  CodePageGuard guard(CodePage::utf8);
  ManifestBuilder manifest(1, 1);
  CombinationPlan plan;
  plan.output_name = "merged/same.bmp";
  RenderedCombination rendered;
  rendered.layout.width = 2;
  Report report;
  manifest.add_written(0, combination("a"), plan, rendered, &report);
  Report failure;
  failure.fail(Stream::err, "Could not open b+description.txt (No such file or directory)\n");
  manifest.add_failed(1, combination("\xFF"), plan, failure, &report);
  manifest.add_failed(2, combination("\xFF"), CombinationPlan{}, failure, &report);
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0].text,
            "laminor: warning: \xFF is not valid UTF-8 text; the manifest has U+FFFD for the "
            "bytes that are not\n");
  JsonValue read;
  std::string problem;
  ASSERT_TRUE(parse_json(manifest.text(), &read, &problem)) << problem;
  const std::vector<JsonValue>& entries = read.find("entries")->items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].find("position")->as_integer(), 1);
  EXPECT_EQ(entries[0].find("file"), nullptr);
  EXPECT_EQ(entries[0].find("error")->text,
            "Could not open b+description.txt (No such file or directory)");
  EXPECT_EQ(entries[0].find("ids")->find("parts")->items[0].find("part")->text, "\xEF\xBF\xBD");
  EXPECT_EQ(entries[1].find("position")->as_integer(), 2);
}

}  // namespace
