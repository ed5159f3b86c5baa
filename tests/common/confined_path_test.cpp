#include "common/confined_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/temp_folder.h"

namespace {

// A path below a confining folder is resolved by openat2 where the kernel offers it, and
// component by component where it is refused; both must agree.
struct ResolveMode {
  const char* name;
  bool openat2;
};

void PrintTo(const ResolveMode& mode, std::ostream* out) {
  *out << mode.name;
}

class ConfinedPathTest : public ::testing::TestWithParam<ResolveMode> {
 protected:
  void SetUp() override { set_confined_openat2_enabled(GetParam().openat2); }
  void TearDown() override { set_confined_openat2_enabled(true); }

  // True when the open folder `fd` is the folder `path`.
  static bool same_folder(int fd, const std::string& path) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  }

  TempFolder folder_;
  const std::string& root_ = folder_.path();
};

TEST_P(ConfinedPathTest, NothingBelowTheConfiningFolderLeadsOutOfIt) {
  // merged -> disk (the folder itself may be a link), and inside disk: folders a and b, an
  // absolute link out, a relative link that climbs out, and a link that stays inside.
  const std::string disk = root_ + "/disk";
  const std::string elsewhere = root_ + "/elsewhere";
  for (const char* folder : {"/disk", "/disk/a", "/disk/b", "/elsewhere"})
    std::filesystem::create_directory(root_ + folder);
  ASSERT_EQ(symlink(disk.c_str(), (root_ + "/merged").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (disk + "/out").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere", (disk + "/up").c_str()), 0);
  ASSERT_EQ(symlink("a", (disk + "/alias").c_str()), 0);
  ASSERT_EQ(symlink("../../elsewhere", (disk + "/a/deep").c_str()), 0);
  const std::string merged = root_ + "/merged";

  struct Case {
    const char* rest;    // after "merged"
    const char* folder;  // the folder of disk that holds x.bmp, or null for a way out
  };
  const Case cases[] = {
      {"/x.bmp", ""},
      {"//x.bmp", ""},
      {"\\a\\x.bmp", "a"},
      {"/a/../b/x.bmp", "b"},
      {"/alias/x.bmp", "a"},
      {"/alias/../b/./x.bmp", "b"},
      {"/out/x.bmp", nullptr},
      {"/up/x.bmp", nullptr},
      {"/a/deep/x.bmp", nullptr},
      {"/../elsewhere/x.bmp", nullptr},
      {"/a/../../elsewhere/x.bmp", nullptr},
      {"\\..\\elsewhere\\x.bmp", nullptr},
      {"_other/x.bmp", nullptr},  // Not below the folder at all.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    ConfinedPath where;
    const int error = resolve_confined_path(merged + c.rest, merged, &where);
    if (c.folder == nullptr) {
      EXPECT_EQ(error, EXDEV);
      EXPECT_FALSE(where.folder.valid());
      continue;
    }
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(same_folder(where.folder.get(), disk + "/" + c.folder));
    EXPECT_EQ(where.name, "x.bmp");
  }
}

TEST_P(ConfinedPathTest, FinalComponentIsNamedNeverFollowed) {
  // A link at the final component stays a name in its folder, whatever it points to.
  std::filesystem::create_directory(root_ + "/merged");
  ASSERT_EQ(symlink("/", (root_ + "/merged/link.bmp").c_str()), 0);
  for (const std::string& beneath : {std::string(), root_ + "/merged"}) {
    SCOPED_TRACE(beneath);
    ConfinedPath where;
    ASSERT_EQ(resolve_confined_path(root_ + "/merged/link.bmp", beneath, &where), 0);
    EXPECT_TRUE(same_folder(where.folder.get(), root_ + "/merged"));
    EXPECT_EQ(where.name, "link.bmp");
    EXPECT_EQ(where.folder_path, root_ + "/merged");
  }
}

TEST_P(ConfinedPathTest, FailuresGiveTheErrorOfTheFailingStep) {
  std::filesystem::create_directory(root_ + "/merged");
  std::filesystem::create_directory(root_ + "/merged/a");
  const std::string merged = root_ + "/merged";
  struct Case {
    std::string path;
    std::string beneath;
    int error;
  };
  const Case cases[] = {
      {merged + "/a/", "", EISDIR},                      // Ends in a separator: no file name.
      {merged + "/a/", merged, EISDIR},                  // The same below the folder.
      {root_ + "/missing/x.bmp", "", ENOENT},            // A folder that is not there.
      {merged + "/missing/x.bmp", merged, ENOENT},       // The same below the folder.
      {root_ + "/gone/x.bmp", root_ + "/gone", ENOENT},  // The confining folder is not there.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " beneath " + c.beneath);
    ConfinedPath where;
    EXPECT_EQ(resolve_confined_path(c.path, c.beneath, &where), c.error);
    EXPECT_FALSE(where.folder.valid());
  }
}

// Missing folders are made one inside the other below the confining folder; a linked folder
// that leads outside stops the making there, so nothing is made outside.
TEST_P(ConfinedPathTest, FoldersAreMadeOnlyInsideTheConfiningFolder) {
  namespace fs = std::filesystem;
  const std::string merged = root_ + "/merged";
  fs::create_directory(merged);
  fs::create_directory(root_ + "/elsewhere");
  make_confined_directories(merged + "/atlas/a//b/", merged);
  EXPECT_TRUE(fs::is_directory(merged + "/atlas/a/b"));
  make_confined_directories(merged + "/sheet", merged);  // No separator after it: no folder.
  EXPECT_FALSE(fs::exists(merged + "/sheet"));
  ASSERT_EQ(symlink("../elsewhere", (merged + "/out").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (merged + "/atlas/abs").c_str()), 0);
  for (const char* rest : {"/out/c/", "/atlas/abs/c/d/", "/../elsewhere/c/"})
    make_confined_directories(merged + rest, merged);
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(ResolveModes, ConfinedPathTest,
                         ::testing::Values(ResolveMode{"Openat2", true},
                                           ResolveMode{"Walked", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
