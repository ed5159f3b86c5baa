#include "common/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_folder.h"

namespace {

class OutputFileTest : public ::testing::Test {
 protected:
  std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_))
      names.push_back(entry.path().filename());
    return names;
  }
  TempFolder folder_;
  const std::string& root_ = folder_.path();
};

TEST_F(OutputFileTest, WritesAllChunksAndReplacesAnExistingFile) {
  std::string path = root_ + "/out.bin";
  std::ofstream(path) << "old contents that are longer";
  const OutputChunk chunks[] = {{"head", 4}, {"", 0}, {"-tail", 5}};
  OutputResult result = write_file_atomically(path, chunks, 0600);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(contents(path), "head-tail");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});  // No temporary file is left.
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // The replaced file keeps its permission bits.

  const std::string fresh = root_ + "/fresh.bin";
  EXPECT_EQ(write_file_atomically(fresh, chunks, 0600).error, 0);
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // A new file gets the mode asked for.
}

TEST_F(OutputFileTest, SymbolicLinkToAFileIsWrittenThrough) {
  const std::string real = root_ + "/real.bin";
  const std::string link = root_ + "/link.bin";
  std::ofstream(real) << "old";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const OutputChunk chunks[] = {{"new", 3}};
  EXPECT_EQ(write_file_atomically(link, chunks, 0666).error, 0);
  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(contents(real), "new");
}

TEST_F(OutputFileTest, FileThatMayNotBeWrittenIsRefusedAsItsOpenWouldBe) {
  // Root may write any file, so the writer runs as an unprivileged user when the test is root.
  const std::string path = root_ + "/locked.bin";
  std::ofstream(path) << "keep";
  chmod(path.c_str(), 0444);
  chmod(root_.c_str(), 0777);
  auto write_as_other_user = [&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(3);
    const OutputChunk chunks[] = {{"x", 1}};
    write_output_file(path, chunks, 0666);
  };
  EXPECT_EXIT(write_as_other_user(), ::testing::ExitedWithCode(255),
              "^Could not open " + path + " \\(Permission denied\\)\n$");
  EXPECT_EQ(contents(path), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"locked.bin"}));
}

TEST_F(OutputFileTest, MissingDirectoryIsAnOpenFailure) {
  const OutputChunk chunks[] = {{"x", 1}};
  OutputResult result = write_file_atomically(root_ + "/missing/out.bin", chunks, 0666);
  EXPECT_EQ(result.error, ENOENT);
  EXPECT_TRUE(result.failed_at_open);
}

TEST_F(OutputFileTest, TargetThatIsADirectoryFailsAndLeavesNothingBehind) {
  std::filesystem::create_directory(root_ + "/taken");
  const OutputChunk chunks[] = {{"x", 1}};
  OutputResult result = write_file_atomically(root_ + "/taken", chunks, 0666);
  EXPECT_NE(result.error, 0);
  EXPECT_TRUE(result.failed_at_open);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(OutputFileTest, FullDiskIsReportedWithTheTargetPath) {
  // A write past RLIMIT_FSIZE fails the way a full disk does, part-way through the file.
  std::string path = root_ + "/big.bin";
  std::ofstream(path) << "previous";
  auto write_past_the_limit = [&] {
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    std::string data(100000, 'z');
    const OutputChunk chunks[] = {{data.data(), data.size()}};
    write_output_file(path, chunks, 0666);
  };
  EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(255),
              "^Could not write " + path + " \\(File too large\\)\n$");
  EXPECT_EQ(contents(path), "previous");
  EXPECT_EQ(entries(), std::vector<std::string>{"big.bin"});
}

TEST_F(OutputFileTest, OpenFailureNamesTheTarget) {
  std::string path = root_ + "/missing/a_b.bmp";
  const OutputChunk chunks[] = {{"x", 1}};
  EXPECT_EXIT(write_output_file(path, chunks, 0666), ::testing::ExitedWithCode(255),
              "^Could not open " + path + " \\(No such file or directory\\)\n$");
}

}  // namespace
