/*
 * Reads small fixed byte arrays through ByteReader and checks that a read past the end yields zero
 * and marks the reader, while a sub-reader's own overrun leaves its parent unmarked.
 */
#include "common/byte_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteReaderTest, ReadsLittleEndianAndStopsAtTheEnd) {
  const unsigned char bytes[] = {0x42, 0x4D, 0x78, 0x56, 0x34, 0x12, 0xFF};
  ByteReader reader(bytes, sizeof bytes);
  EXPECT_EQ(reader.u16le(), 0x4D42);
  EXPECT_EQ(reader.u32le(), 0x12345678u);
  EXPECT_TRUE(reader.has(1));
  EXPECT_FALSE(reader.has(2));
  EXPECT_EQ(reader.u32le(), 0u);  // Past the end: nothing read.
  EXPECT_TRUE(reader.overrun());
  // The byte 0xFF was still unread before the failed u32le; the failure gives it up too.
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReaderTest, SubReaderIsBoundedToItsPart) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5};
  ByteReader reader(bytes, sizeof bytes);
  reader.skip(1);
  ByteReader part = reader.sub(2);
  EXPECT_EQ(part.u8(), 2);
  EXPECT_EQ(part.u8(), 3);
  EXPECT_EQ(part.u8(), 0);
  EXPECT_TRUE(part.overrun());
  EXPECT_EQ(reader.u8(), 4);
  EXPECT_FALSE(reader.overrun());
  // Only the byte 5 is left here, so asking for five marks both readers.
  ByteReader too_long = reader.sub(5);
  EXPECT_TRUE(too_long.overrun());
  EXPECT_FALSE(too_long.has(1));
  EXPECT_TRUE(reader.overrun());
}

}  // namespace
