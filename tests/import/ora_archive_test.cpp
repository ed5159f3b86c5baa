// The OpenRaster file's zip directory, checked before any entry is read: names that climb out,
// and the entry count, sizes and packing ratio that a zip bomb would pass.
#include "import/ora_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "import/ora_fixture.h"

TEST(OraArchiveTest, NamesThatClimbOutAreTold) {
  for (const char* name : {"", "/etc/passwd", "\\x.png", "../x.png", "data/../../x.png",
                           "data\\..\\x.png", "..", "C:x.png", "data/.."})
    EXPECT_TRUE(entry_name_climbs(name)) << name;
  for (const char* name : {"stack.xml", "data/layer0.png", "..x.png", "data/x..png", "a/.b/c",
                           "Thumbnails/thumbnail.png"})
    EXPECT_FALSE(entry_name_climbs(name)) << name;
}

TEST(OraArchiveTest, TheDirectoryIsBoundedBeforeAnythingIsRead) {
  TempFolder folder;
  const std::string path = folder.path() + "/a.ora";
  std::string error;
  std::vector<OraEntry> many;
  for (uint64_t i = 0; i <= kMaxOraEntries; ++i)
    many.push_back({"e" + std::to_string(i), "", true});
  write_ora(path, many);
  EXPECT_EQ(OraArchive::open(path, &error), nullptr);
  EXPECT_EQ(error, path + ": 4097 entries, more than the 4096 this program reads");
  many.pop_back();
  write_ora(path, many);
  EXPECT_NE(OraArchive::open(path, &error), nullptr) << error;

  // Zeros pack a thousandfold; a PNG's own compressed bytes hardly at all.
  write_ora(path, {{"big", std::string(kOraRatioFloor + 1, '\0')}});
  EXPECT_EQ(OraArchive::open(path, &error), nullptr);
  EXPECT_NE(error.find("a zip bomb"), std::string::npos) << error;
  write_ora(path, {{"small", std::string(kOraRatioFloor, '\0')}});
  const std::unique_ptr<OraArchive> small = OraArchive::open(path, &error);
  ASSERT_NE(small, nullptr) << error;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(small->read("small", &bytes, &error)) << error;
  EXPECT_EQ(bytes.size(), kOraRatioFloor);
  EXPECT_FALSE(small->read("other", &bytes, &error));
  EXPECT_EQ(error, path + ": no entry \"other\"");

  // The same checks on bytes in memory, as the fuzz harness reads them.
  const std::string file = file_bytes(path);
  const std::unique_ptr<OraArchive> held = OraArchive::open_bytes(
      "held.ora", {reinterpret_cast<const uint8_t*>(file.data()), file.size()}, &error);
  ASSERT_NE(held, nullptr) << error;
  EXPECT_TRUE(held->has("small"));
  EXPECT_EQ(
      OraArchive::open_bytes(
          "cut.ora", {reinterpret_cast<const uint8_t*>(file.data()), file.size() / 2}, &error),
      nullptr);
  EXPECT_EQ(error.rfind("cut.ora: not a readable OpenRaster file (zip: ", 0), 0u) << error;
}

TEST(OraArchiveTest, AnEntryThatHoldsOtherBytesThanItsHeaderSaysFails) {
  TempFolder folder;
  const std::string path = folder.path() + "/a.ora";
  write_ora(path, {{"stack.xml", "<image/>", true}});
  std::string file = file_bytes(path);
  // Flip one stored byte: the CRC no longer matches.
  const size_t at = file.find("<image/>");
  ASSERT_NE(at, std::string::npos);
  file[at + 1] = 'X';
  std::ofstream(path, std::ios::binary) << file;
  std::string error;
  const std::unique_ptr<OraArchive> archive = OraArchive::open(path, &error);
  ASSERT_NE(archive, nullptr) << error;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(archive->read("stack.xml", &bytes, &error));
  EXPECT_EQ(error.rfind(path + ": entry \"stack.xml\" cannot be read (zip: ", 0), 0u) << error;
}
