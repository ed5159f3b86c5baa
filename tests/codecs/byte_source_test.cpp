#include "codecs/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "common/file_io.h"

namespace {

// A file and the same bytes in memory give the same answer to every read: the bytes at the
// offset, fewer at the end, none past it.
TEST(ByteSourceTest, FileAndMemoryReadAlike) {
  const std::vector<uint8_t> bytes = {'B', 'M', 1, 2, 3, 4, 5, 6, 7};
  ScratchDir dir;
  write_bytes(dir.file("nine"), bytes);
  UniqueFd file(open_path(dir.file("nine"), O_RDONLY));
  ASSERT_TRUE(file.valid());
  struct Case {
    uint64_t offset;
    size_t size;
    std::vector<uint8_t> expected;
  } cases[] = {
      {0, 2, {'B', 'M'}},  // the start
      {4, 3, {3, 4, 5}},   // the middle
      {6, 10, {5, 6, 7}},  // cut short by the end
      {9, 4, {}},          // at the end
      {1000, 4, {}},       // far past it
      {0, 9, bytes},       // all of it
      {2, 0, {}},          // nothing asked for
  };
  const ByteSource sources[] = {ByteSource(file.get()),
                                ByteSource(std::span<const uint8_t>(bytes))};
  for (const ByteSource& source : sources) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(&source - sources) + ": " + std::to_string(c.offset) + "+" +
                   std::to_string(c.size));
      std::vector<uint8_t> out(c.size + 1, 0xEE);
      ASSERT_EQ(source.read_at(c.offset, out.data(), c.size),
                static_cast<ssize_t>(c.expected.size()));
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
      EXPECT_EQ(out[c.expected.size()], 0xEE);  // nothing written past what was read
    }
  }
}

// A file that opens but cannot be read reports the failure, not an empty read.
TEST(ByteSourceTest, AFailedReadIsAnError) {
  UniqueFd file(open_path("/proc/self/mem", O_RDONLY));
  ASSERT_TRUE(file.valid());
  uint8_t out[4];
  errno = 0;
  EXPECT_EQ(ByteSource(file.get()).read_at(0, out, sizeof out), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
