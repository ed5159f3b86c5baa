#include "common/dir_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/code_page_guard.h"
#include "common/temp_folder.h"

namespace {

TEST(DirSearchTest, WildcardMatchFollowsWindowsRules) {
  CodePageGuard guard(CodePage::cp932);
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"foo+x*", "foo+x10y-20.png", true},
      {"foo+x*", "foo+x", true},  // "*" matches the empty run.
      {"foo+x*", "foo.png", false},
      {"foo.*", "foo.bmp", true},
      {"foo.*", "foo", true},  // A trailing ".*" also matches the name without it.
      {"foo.*", "foobar", false},
      {"FOO.*", "foo.PNG", true},  // ASCII letters ignore case.
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "", true},
      // Letters inside a double-byte character are no letters: 0x83 0x41 differs from 0x83 0x61.
      {"\x83\x41.*", "\x83\x61", false},
      {"\x83\x41.*", "\x83\x41.txt", true},
      // "*" never splits a double-byte character: "*\x41" cannot match the trail byte alone.
      {"*\x41", "\x83\x41", false},
      {"*\x41", "\x83\x41\x41", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

TEST(DirSearchTest, FileNameOrderFoldsAsciiCaseThenBytes) {
  CodePageGuard guard(CodePage::cp932);
  EXPECT_TRUE(file_name_less("a.png", "B.png"));
  EXPECT_TRUE(file_name_less("B.png", "b.png"));  // Equal when folded: plain bytes decide.
  EXPECT_TRUE(file_name_less("a", "_x"));         // Folded 'A' (0x41) sorts before '_' (0x5F).
  EXPECT_TRUE(file_name_less("Z", "\x83\x41"));   // Unsigned bytes: 0x83 after 'Z'.
}

class FindFirstFileTest : public ::testing::Test {
 protected:
  void touch(const std::string& name) {
    FILE* file = fopen((root_ + "/" + name).c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
  }
  TempFolder folder_;
  const std::string& root_ = folder_.path();
};

TEST_F(FindFirstFileTest, TakesTheFirstMatchInFixedOrderAndSkipsDirectories) {
  CodePageGuard guard(CodePage::cp932);
  touch("foo+x9y9.png");
  touch("FOO+x1y1.png");
  touch("foo+x1y1.png");
  touch("foo.bmp");
  mkdir((root_ + "/foo+x0y0.png").c_str(), 0755);  // A directory never counts.
  EXPECT_EQ(find_first_file(root_ + "/foo+x*"), "FOO+x1y1.png");
  EXPECT_EQ(find_first_file(root_ + "\\foo.*"), "foo.bmp");  // Backslash separator.
  EXPECT_EQ(find_first_file(root_ + "/bar.*"), "");
  EXPECT_EQ(find_first_file(root_ + "/missing/foo.*"), "");
}

TEST_F(FindFirstFileTest, DotStarFindsTheExactName) {
  CodePageGuard guard(CodePage::cp932);
  touch("foo.png");
  EXPECT_EQ(find_first_file(root_ + "/foo.png.*"), "foo.png");
}

}  // namespace

namespace {

// The kept listing finds what reading the folder finds, for every pattern the picture search
// makes, in both code pages (letter case, double-byte names whose second byte is a letter or a
// backslash, a name that is a pattern's prefix, directories).
TEST_F(FindFirstFileTest, KeptListingsFindWhatTheFolderGives) {
  const char* const kNames[] = {
      "foo.png",      "FOO.bmp",      "foo+x1y2.png",
      "Foo+X3y4.png", "foo",          "foobar.png",
      "fo.png",       "\x95\x5c.png", "\x95\x5c+x1y1.png",
      "\x83\x41.png", "\x83\x61.png", "\xe3\x81\x82.png",
      "a.b.c",        "a.b",          "a",
      "bar+x.png",    "zz.png",
  };
  for (const char* name : kNames)
    touch(name);
  mkdir((root_ + "/foo+x0y0.png").c_str(), 0755);
  mkdir((root_ + "/zz").c_str(), 0755);
  const char* const kBases[] = {"foo",      "foo.png",  "FOO",          "fo", "\x95\x5c",
                                "\x83\x41", "\x83\x61", "\xe3\x81\x82", "a",  "a.b",
                                "bar",      "zz",       "none",         ""};
  for (CodePage page : {CodePage::cp932, CodePage::utf8}) {
    CodePageGuard guard(page);
    DirectoryListings listings;
    for (const char* base : kBases) {
      for (const char* suffix : {"+x*", ".*", "*", ""}) {
        const std::string pattern = root_ + "/" + base + suffix;
        SCOPED_TRACE(pattern);
        EXPECT_EQ(listings.find_first_file(pattern), find_first_file(pattern));
      }
    }
    EXPECT_EQ(listings.find_first_file(root_ + "/missing/foo.*"), "");
  }
}

}  // namespace
