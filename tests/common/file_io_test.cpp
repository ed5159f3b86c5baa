#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/temp_folder.h"

namespace {

class FileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(path("sub"));
    std::ofstream(path("sub/file.txt"), std::ios::binary) << "regular";
  }

  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

  // What a stream holds from where it stands to its end.
  static std::string rest_of(FILE* stream) {
    std::string text;
    char buffer[64];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0)
      text.append(buffer, got);
    return text;
  }

  TempFolder folder_;
};

TEST_F(FileIoTest, ARegularFileOpensForReadingWithEitherSeparator) {
  std::filesystem::create_symlink(path("sub/file.txt"), path("link.txt"));
  for (const std::string& name : {path("sub/file.txt"), path("sub\\file.txt"), path("link.txt")}) {
    SCOPED_TRACE(name);
    const int fd = open_path(name, O_RDONLY);
    ASSERT_GE(fd, 0) << error_text(errno);
    char buffer[16];
    EXPECT_EQ(read_fully(fd, buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "regular");
    close(fd);

    const UniqueFile stream(fopen_path(name, "rb"));
    ASSERT_NE(stream, nullptr) << error_text(errno);
    EXPECT_EQ(rest_of(stream.get()), "regular");
  }
}

// A reader that opened any of these would block (a FIFO without writer) or read what no file
// holds; each is refused at once with the same error.
TEST_F(FileIoTest, WhatIsNoRegularFileIsRefusedForReadingWithoutBlocking) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", path("null-link"));
  const std::string kRefused[] = {
      path("sub"),        // A folder.
      path("sub\\"),      // The folder, named with a backslash.
      path("fifo"),       // A FIFO that nothing writes to.
      "/dev/null",        // A device.
      path("null-link"),  // A link to a device.
  };
  alarm(20);  // An open that blocks ends the test binary instead of hanging it.
  for (const std::string& name : kRefused) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(open_path(name, O_RDONLY), -1);
    EXPECT_EQ(errno, kErrorNotRegularFile);
    errno = 0;
    EXPECT_EQ(fopen_path(name, "r"), nullptr);
    EXPECT_EQ(errno, kErrorNotRegularFile);
  }
  alarm(0);
  EXPECT_STREQ(error_text(kErrorNotRegularFile), "not a regular file");
}

TEST_F(FileIoTest, AMissingFileKeepsTheSystemsError) {
  errno = 0;
  EXPECT_EQ(open_path(path("missing.txt"), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(error_text(errno), "No such file or directory");
  errno = 0;
  EXPECT_EQ(fopen_path(path("sub\\missing.txt"), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIoTest, OpensForWritingAreNotRefused) {
  const int device = open_path("/dev/null", O_WRONLY);
  EXPECT_GE(device, 0) << error_text(errno);
  close(device);
  for (const char* mode : {"w", "a", "r+"})
    EXPECT_NE(UniqueFile(fopen_path("/dev/null", mode)), nullptr) << mode;

  // A backslash separates here too.
  const int fd = open_path(path("sub\\new.txt"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << error_text(errno);
  EXPECT_EQ(write(fd, "new", 3), 3);
  close(fd);
  const UniqueFile appended(fopen_path(path("sub\\new.txt"), "a"));
  ASSERT_NE(appended, nullptr);
  fputs("er", appended.get());
  fflush(appended.get());
  const UniqueFile stream(fopen_path(path("sub/new.txt"), "r"));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(rest_of(stream.get()), "newer");
}

TEST_F(FileIoTest, ReadFullyStopsAtTheSizeOrAtTheEndOfAShortFile) {
  const int fd = open_path(path("sub/file.txt"), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  EXPECT_EQ(read_fully(fd, buffer, 3), 3);  // Only what was asked for.
  EXPECT_EQ(std::string(buffer, 3), "reg");
  EXPECT_EQ(read_fully(fd, buffer, sizeof buffer), 4);  // The 4 bytes that are left.
  EXPECT_EQ(std::string(buffer, 4), "ular");
  EXPECT_EQ(read_fully(fd, buffer, sizeof buffer), 0);  // At the end.
  close(fd);

  errno = 0;
  EXPECT_EQ(read_fully(-1, buffer, sizeof buffer), -1);  // No descriptor at all.
  EXPECT_EQ(errno, EBADF);
}

// Reading at an offset takes the bytes found there, whatever the file's position, and leaves
// that position as it was.
TEST_F(FileIoTest, ReadFullyAtReadsAtItsOffsetAndKeepsThePosition) {
  const int fd = open_path(path("sub/file.txt"), O_RDONLY);  // "regular"
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  ASSERT_EQ(read_fully(fd, buffer, 2), 2);
  EXPECT_EQ(read_fully_at(fd, buffer, 3, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "lar");
  EXPECT_EQ(read_fully_at(fd, buffer, sizeof buffer, 5), 2);  // Only what is left past 5.
  EXPECT_EQ(std::string(buffer, 2), "ar");
  EXPECT_EQ(read_fully_at(fd, buffer, sizeof buffer, 7), 0);    // At the end.
  EXPECT_EQ(read_fully_at(fd, buffer, sizeof buffer, 100), 0);  // Past the end.
  EXPECT_EQ(read_fully(fd, buffer, sizeof buffer), 5);          // Still from position 2.
  EXPECT_EQ(std::string(buffer, 5), "gular");
  close(fd);

  errno = 0;
  EXPECT_EQ(read_fully_at(-1, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// A pipe gives what has arrived: each read returns one piece of what the writer sends.
TEST_F(FileIoTest, ReadFullyGathersAPipesPiecesUntilItsEnd) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (const char* piece : {"one ", "two ", "three"}) {
      EXPECT_EQ(write(ends[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(ends[1]);
  });
  char buffer[64];
  const ssize_t got = read_fully(ends[0], buffer, sizeof buffer);
  writer.join();
  close(ends[0]);
  ASSERT_EQ(got, 13);
  EXPECT_EQ(std::string(buffer, 13), "one two three");
}

}  // namespace
