#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/code_page_guard.h"
#include "common/temp_folder.h"

namespace {

struct PathCase {
  CodePage page;
  const char* path;
  const char* stem;
  const char* filename;
  const char* directory;
  const char* extension;
};

// 0x95 0x5C is the CP932 character for "table": its trail byte is a backslash.
const PathCase kPathCases[] = {
    {CodePage::cp932, "layers/body.png", "layers/body", "body.png", "layers/", ".png"},
    {CodePage::cp932, "dir.d/file", "dir.d/file", "file", "dir.d/", ""},
    {CodePage::cp932, "a.b.c", "a.b", "a.b.c", "./", ".c"},
    {CodePage::cp932, ".hidden", "", ".hidden", "./", ".hidden"},
    {CodePage::cp932, "", "", "", "./", ""},
    {CodePage::cp932, "name.", "name", "name.", "./", "."},
    {CodePage::cp932, "x.tar.gz", "x.tar", "x.tar.gz", "./", ".gz"},
    {CodePage::cp932, "a/b/c.png", "a/b/c", "c.png", "a/b/", ".png"},
    {CodePage::cp932, "a\\b/c.png", "a\\b/c", "c.png", "a\\b/", ".png"},
    {CodePage::cp932, "dir/", "dir/", "", "dir/", ""},
    // The trail byte 0x5C is no separator for the DBCS-aware helpers.
    {CodePage::cp932, "\x95\x5C.png", "\x95\x5C", "\x95\x5C.png", "./", ".png"},
    // After 0xF0 (no lead byte) 0x5C is a separator.
    {CodePage::cp932, "\xF0\x5C.png", "\xF0\x5C", ".png", "\xF0\x5C", ".png"},
    // path_stem searches plain bytes: the trail 0x5C after the dot counts as a separator.
    {CodePage::cp932, "a.\x95\x5C", "a.\x95\x5C", "a.\x95\x5C", "./", ".\x95\x5C"},
    // In UTF-8 no byte of a multi-byte character is ASCII: "あ/b" splits at the slash.
    {CodePage::utf8, "\xE3\x81\x82/b.txt", "\xE3\x81\x82/b", "b.txt", "\xE3\x81\x82/", ".txt"},
    // In UTF-8 0x95 is no lead byte, so the backslash after it is a separator.
    {CodePage::utf8, "\x95\x5C.png", "\x95\x5C", ".png", "\x95\x5C", ".png"},
};

TEST(PathsTest, SplitsPathsAsDesigned) {
  for (const PathCase& c : kPathCases) {
    CodePageGuard guard(c.page);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_stem(c.path), c.stem);
    EXPECT_EQ(path_filename(c.path), c.filename);
    EXPECT_EQ(path_directory(c.path), c.directory);
    EXPECT_EQ(path_extension(c.path), c.extension);
  }
}

// blurbex writes the description of "layers/body.eri" where laminor reads that of the layer
// "layers/body.png": the two meet only through this name.
TEST(PathsTest, DescriptionFileNameIsSharedByALayerAndItsContainer) {
  EXPECT_EQ(description_file_name("layers/body.png"), "layers/body+description.txt");
  EXPECT_EQ(description_file_name("layers/body.eri"), "layers/body+description.txt");
  EXPECT_EQ(description_file_name("dir.d\\body"), "dir.d\\body+description.txt");
}

TEST(PathsTest, KernelPathTurnsBackslashesOutsideDoubleByteCharacters) {
  CodePageGuard guard(CodePage::cp932);
  EXPECT_EQ(kernel_path("a\\b/c"), "a/b/c");
  EXPECT_EQ(kernel_path("\x95\x5C\\x"), "\x95\x5C/x");
  EXPECT_EQ(kernel_path("\xF0\x5C"), "\xF0/");
}

class MakeDirectoriesTest : public ::testing::Test {
 protected:
  bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  TempFolder folder_;
  const std::string& root_ = folder_.path();
};

TEST_F(MakeDirectoriesTest, CreatesEveryPrefixEndingAtASeparator) {
  CodePageGuard guard(CodePage::cp932);
  make_directories(root_ + "/out/a/b");
  EXPECT_TRUE(is_directory(root_ + "/out"));
  EXPECT_TRUE(is_directory(root_ + "/out/a"));
  EXPECT_FALSE(is_directory(root_ + "/out/a/b"));

  make_directories(root_ + "\\m\\n/c");  // Mixed separators.
  EXPECT_TRUE(is_directory(root_ + "/m"));
  EXPECT_TRUE(is_directory(root_ + "/m/n"));

  make_directories(root_ + "/out/");  // Already there: nothing happens.
  EXPECT_TRUE(is_directory(root_ + "/out"));
}

TEST_F(MakeDirectoriesTest, TrailByteIsNoSeparatorAndLongPathsCreateNothing) {
  CodePageGuard guard(CodePage::cp932);
  make_directories(root_ + "/\x95\x5Cx/");
  EXPECT_TRUE(is_directory(root_ + "/\x95\x5Cx"));
  EXPECT_FALSE(is_directory(root_ + "/\x95"));

  make_directories(root_ + "/long/" + std::string(4096, 'a'));
  EXPECT_FALSE(is_directory(root_ + "/long"));
}

}  // namespace
