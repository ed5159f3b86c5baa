#include "laminor/outputs/gallery_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "laminor/layer_fixture.h"

namespace {

WalkedCombination combination(const std::string& pose, const std::string& part,
                              const std::string& source) {
  return {{"A", "L", pose, "u", "h"}, {{"g", part, source}}, {}};
}

// One entry per file the output names reach, at the place of its last combination, showing
// that combination as it spells the name; the thumbnail named after the file.
TEST(GalleryPlanTest, OneEntryPerFileAtItsLastCombination) {
  struct Add {
    WalkedCombination combination;
    const char* output_name;
  };
  const Add kAdds[] = {
      {combination("1", "a", "first.png"), "merged/A+L+1+u+h+g+a.png"},
      {combination("1", "b", "b.png"), "merged/A+L+1+u+h+g+b.png"},
      // The same name as the first, from other identifiers ("+" inside them).
      {{{"A", "L", "1", "u", "h+g"}, {{"", "a", "second.png"}}, {}}, "merged/A+L+1+u+h+g+a.png"},
      {combination("2", "a", "c.png"), "merged/sub/A+L+2+u+h+g+a.png"},
      // The same file as the one before, spelt with a backslash and a doubled separator.
      {combination("2", "a", "d.png"), "merged/sub\\\\A+L+2+u+h+g+a.png"},
  };
  GalleryPlan plan;
  for (const Add& add : kAdds)
    plan.add(add.combination, add.output_name);
  const std::vector<GalleryEntry> entries = plan.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].part_id, "b");
  EXPECT_EQ(entries[1].picture, "A+L+1+u+h+g+a.png");
  EXPECT_EQ(entries[1].hairstyle_id, "h+g");  // The last combination of the name.
  EXPECT_EQ(entries[1].group_class, "");
  EXPECT_EQ(entries[1].thumbnail, "thumbnails/A+L+1+u+h+g+a.png");
  EXPECT_EQ(entries[2].picture, "sub\\\\A+L+2+u+h+g+a.png");  // As the last one spells it.
  EXPECT_EQ(entries[2].thumbnail, "thumbnails/sub%2FA+L+2+u+h+g+a.png");
  EXPECT_EQ(entries[2].pose_id, "2");
}

// A combination that failed shows its failure line; a later success of the same file clears it.
TEST(GalleryPlanTest, FailuresAreShownUntilTheFileIsWritten) {
  GalleryPlan plan;
  plan.add(combination("1", "a", "a.png"), "merged/A+L+1+u+h+g+a.png");
  plan.add(combination("1", "b", "b.png"), "merged/A+L+1+u+h+g+b.png");
  plan.note_outcome("merged/A+L+1+u+h+g+a.png", "Could not open a.png (No such file)\n");
  plan.note_outcome("merged/A+L+1+u+h+g+b.png", "");
  std::vector<GalleryEntry> entries = plan.entries();
  EXPECT_EQ(entries[0].failure, "Could not open a.png (No such file)");
  EXPECT_EQ(entries[1].failure, "");
  plan.note_outcome("merged/./A+L+1+u+h+g+a.png", "");
  EXPECT_EQ(plan.entries()[0].failure, "");
}

TEST(GalleryPlanTest, ThePageIsWrittenIntoMergedOrItsFailureReported) {
  ScratchFolder folder;
  GalleryPlan plan;
  plan.add(combination("1", "a", "a.png"), "merged/A+L+1+u+h+g+a.png");
  Report report;
  EXPECT_FALSE(plan.write_page(&report));  // No merged/ yet.
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0].text, "Could not open merged/index.html (No such file or directory)\n");
  std::filesystem::create_directories("merged/thumbnails");
  Report written;
  EXPECT_TRUE(plan.write_page(&written));
  EXPECT_TRUE(written.lines.empty());
  EXPECT_EQ(file_text("merged/index.html"), gallery_page(plan.entries()));
}

}  // namespace
