#include "laminor/outputs/gallery_failures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "laminor/layer_fixture.h"

namespace {

using std::string_literals::operator""s;

TEST(GalleryFailuresTest, ARecordHoldsItsPairsAndLosesOnlyACutLastOne) {
  ScratchFolder folder;
  std::filesystem::create_directories("merged/thumbnails");
  const GalleryFailures failures = {{"merged/a\nb.bmp", "Could not open a.png (x)"}, {"k", ""}};
  const std::string bytes = failure_record_bytes(failures);
  EXPECT_EQ(bytes, "k\0\0merged/a\nb.bmp\0Could not open a.png (x)\0"s);
  const std::string path = failure_record_path(2, 3);
  EXPECT_EQ(path, "merged/thumbnails/failures-2-of-3");
  write_file(path, bytes);
  EXPECT_EQ(read_failure_record(path), failures);
  const struct {
    std::string bytes;
    GalleryFailures failures;
  } kCut[] = {
      {"k\0\0merged/a\nb.bmp\0Could"s, {{"k", ""}}},  // The second pair's line is cut.
      {"k\0\0merged/a"s, {{"k", ""}}},                // Its key is cut.
      {"k"s, {}},
      {""s, {}},
  };
  for (const auto& row : kCut) {
    write_file(path, row.bytes);
    EXPECT_EQ(read_failure_record(path), row.failures) << testing::PrintToString(row.bytes);
  }
  EXPECT_EQ(read_failure_record("merged/thumbnails/missing"), GalleryFailures{});
}

// The page of one shard shows its own failures and those of the other shards of its split; a
// record of another split is no part of it, and an earlier shard wins a key both hold.
TEST(GalleryFailuresTest, ThePageMergesTheRecordsOfOneSplit) {
  ScratchFolder folder;
  std::filesystem::create_directories("merged/thumbnails");
  write_file(failure_record_path(1, 3), failure_record_bytes({{"a", "first"}, {"s", "one"}}));
  write_file(failure_record_path(3, 3), failure_record_bytes({{"c", "third"}, {"s", "three"}}));
  write_file(failure_record_path(1, 2), failure_record_bytes({{"x", "other split"}}));
  write_file("merged/thumbnails/failures-07-of-3", failure_record_bytes({{"y", "not a shard"}}));
  const GalleryFailures own = {{"b", "second"}, {"s", "two"}};
  EXPECT_EQ(merged_failures(own, 2, 3),
            (GalleryFailures{{"a", "first"}, {"b", "second"}, {"c", "third"}, {"s", "one"}}));
  EXPECT_EQ(merged_failures(own, 1, 1), own);
}

}  // namespace
