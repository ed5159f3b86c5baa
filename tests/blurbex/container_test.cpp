#include "blurbex/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blurbex/container_fixture.h"

namespace {

std::vector<ContainerCase> container_cases() {
  const CodePage utf8 = CodePage::utf8;
  return {
      {"records before the header record are skipped by their length alone",
       Builder()
           .preamble()
           .record("ImageFrm", 24)         // A record whose body looks like a header record:
           .record("Header  ", 8)          //   16 bytes of a header record's header,
           .text("descript")               //   8 bytes of its body.
           .record("\0\0\0\0\0\0\0\0", 0)  // A record of length 0 with a zero tag.
           .record("Header  ", 16 + 5)     // The header record.
           .record("descript", 5)          //   The description sub-record,
           .text("hello")                  //   its body.
           .build(),
       utf8, "hello"},
      {"sub-records before the description are skipped; tags match byte for byte",
       Builder()
           .preamble()
           .record("Header  ", 16 + 3 + 16 + 2 + 16 + 2)  // The header record.
           .record("Descript", 3)                         //   Upper-case D: another sub-record,
           .text("bad")                                   //   its body.
           .record("descrip ", 2)                         //   One letter short: another one,
           .text("no")                                    //   its body.
           .record("descript", 2)                         //   The description sub-record,
           .text("ok")                                    //   its body.
           .build(),
       utf8, "ok"},
      {"no descript sub-record; a later record holding one is never looked at",
       Builder()
           .preamble()
           .record("Header  ", 16 + 4)  // The header record.
           .record("ImgInfo ", 4)       //   Another sub-record,
           .text("info")                //   its body.
           .record("Header  ", 16 + 3)  // A second header record.
           .record("descript", 3)       //   A description sub-record,
           .text("bad")                 //   its body.
           .build(),
       utf8, std::nullopt},
      {"a header record of length 0",
       Builder()
           .preamble()
           .record("Header  ", 0)  // The header record, empty.
           .record("descript", 1)  // A top-level record after it,
           .text("x")              //   its body.
           .build(),
       utf8, std::nullopt},
      {"a descript of length 0 gives the empty text",
       Builder()
           .preamble()
           .record("Header  ", 16)  // The header record.
           .record("descript", 0)   //   The description sub-record, empty.
           .build(),
       utf8, ""},
      {"an empty file", Bytes{}, utf8, std::nullopt},
      {"a file shorter than the preamble and one record header",
       Builder()
           .preamble()
           .text("Header  ")  // 8 of the 16 bytes of a record header.
           .build(),
       utf8, std::nullopt},
      {"a top-level length past the end of the file",
       Builder()
           .preamble()
           .record("ImageFrm", 100)  // A record of 100 bytes,
           .fill(99, 0)              //   of which the file holds 99.
           .build(),
       utf8, std::nullopt},
      {"a top-level length of 2^31 skips forward, past the end",
       Builder()
           .preamble()
           .record("ImageFrm", 0x80000000)  // A record of 2^31 bytes (negative when signed).
           .record("Header  ", 16 + 3)      // A header record inside its body.
           .record("descript", 3)           //   The description sub-record,
           .text("bad")                     //   its body.
           .build(),
       utf8, std::nullopt},
      {"a top-level length of 2^32 - 16 (minus 16 when signed) does not loop",
       Builder()
           .preamble()
           .record("ImageFrm", 0xFFFFFFF0)  // Signed, a move back onto this record header.
           .build(),
       utf8, std::nullopt},
      {"a top-level length that as a signed number would move back onto a fake header record",
       Builder()
           .preamble()
           .record("ImageFrm", 16 + 16 + 3)  // A record whose body is
           .record("Header  ", 16 + 3)       //   a header record
           .record("descript", 3)            //   with a description sub-record,
           .text("bad")                      //   and its body.
           .record("Backward", 0xFFFFFFCD)   // -51 when signed: back to that body.
           .build(),
       utf8, std::nullopt},
      {"a header length of 2^32 - 1 in a short file: the sub-records read are walked",
       Builder()
           .preamble()
           .record("Header  ", 0xFFFFFFFF)  // Far more than the file holds.
           .record("descript", 4)           //   The description sub-record,
           .text("kept")                    //   its body.
           .build(),
       utf8, "kept"},
      {"a truncated header body: a description cut by the end of the file is none",
       Builder()
           .preamble()
           .record("Header  ", 16 + 10)  // The header record.
           .record("descript", 10)       //   The description sub-record,
           .text("cut")                  //   3 of its 10 bytes.
           .build(),
       utf8, std::nullopt},
      {"a sub-record header reaching past the header body",
       Builder()
           .preamble()
           .record("Header  ", 10)  // The header record, 10 bytes.
           .record("descript", 0)   //   A sub-record header, 6 bytes of it past the body.
           .build(),
       utf8, std::nullopt},
      {"a description body reaching past the header body, though the file holds it",
       Builder()
           .preamble()
           .record("Header  ", 16 + 3)  // The header record.
           .record("descript", 6)       //   The description sub-record, 6 bytes,
           .text("abcdef")              //   3 of them past the header body.
           .build(),
       utf8, std::nullopt},
      {"a sub-record length of 2^32 - 16 stops the walk",
       Builder()
           .preamble()
           .record("Header  ", 16 + 16 + 3)  // The header record.
           .record("ImgInfo ", 0xFFFFFFF0)   //   Signed, a move back onto itself.
           .record("descript", 3)            //   The description sub-record,
           .text("bad")                      //   its body.
           .build(),
       utf8, std::nullopt},
  };
}

TEST(ContainerScan, FindsAndConvertsTheDescriptionFromMemoryFilesAndPipes) {
  expect_texts_from_memory_files_and_pipes(container_cases());
}

TEST(ContainerScan, FindDescriptionReturnsTheBodyWithTwoZeroBytes) {
  const Bytes body = Builder().record("descript", 3).text("abc").build();
  EXPECT_EQ(description_of(find_description(body.data(), body.size())),
            (Bytes{'a', 'b', 'c', 0, 0}));
  EXPECT_EQ(description_of(find_description(nullptr, 0)), std::nullopt);
}

TEST(ContainerScan, EveryTruncationOfAContainerGivesNoDescription) {
  // The description is the container's last byte run, so every shorter file has none.
  const Bytes whole = container_cases()[0].container;
  ASSERT_EQ(description_of(scan_container(whole)), (Bytes{'h', 'e', 'l', 'l', 'o', 0, 0}));
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const Bytes cut(whole.begin(), whole.begin() + size);
    EXPECT_EQ(description_of(scan_container(cut)), std::nullopt);
    int fd = file_with(cut);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(description_of(scan_container(fd)), std::nullopt);
    close(fd);
  }
}

TEST(ContainerScan, LengthsOf2To31AndMoreSkipForwardByTheFullUnsignedValue) {
  // A sparse file: the header record lies right after a skipped record of that length.
  for (uint32_t length : {0x80000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(length);
    const Bytes head = Builder().preamble().record("ImageFrm", length).build();
    const Bytes tail =
        Builder().record("Header  ", 16 + 2).record("descript", 2).text("ok").build();
    int fd = file_with(head);
    ASSERT_GE(fd, 0);
    off_t tail_offset = 64 + 16 + off_t{length};
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), tail_offset), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(description_of(scan_container(fd)), (Bytes{'o', 'k', 0, 0}));
    close(fd);
  }
}

// A sparse file: `head` at its start, `tail` at `tail_offset`, zeros elsewhere up to `size`.
int sparse_file(const Bytes& head, off_t tail_offset, const Bytes& tail, off_t size) {
  int fd = file_with(head);
  if (fd < 0 || ftruncate(fd, size) != 0)
    return -1;
  if (pwrite(fd, tail.data(), tail.size(), tail_offset) != static_cast<ssize_t>(tail.size()))
    return -1;
  return fd;
}

TEST(ContainerScan, AHeaderRecordOf4GBIsWalkedFromTheFileAndALongDescriptionRefused) {
  const uint32_t body = 0xFFFFFFF0;  // The header record's declared body length.
  const off_t body_start = 64 + 16;
  const off_t body_end = body_start + off_t{body};
  const uint32_t limit = 16777216;  // 16 MiB.
  struct Case {
    const char* what;
    Bytes head;
    off_t tail_offset;
    Bytes tail;
    off_t size;
    ScanOutcome outcome;
    Bytes description;         // found
    uint32_t declared_length;  // too_large
  } cases[] = {
      {"a sub-record of nearly 4 GB is skipped, the description after it read",
       Builder().preamble().record("Header  ", body).record("ImgInfo ", body - 16 - 16 - 4).build(),
       body_end - 20, Builder().record("descript", 4).text("kept").build(), body_end,
       ScanOutcome::found, Bytes{'k', 'e', 'p', 't', 0, 0}, 0},
      {"a description filling the header body is refused",
       Builder().preamble().record("Header  ", body).record("descript", body - 16).build(), 0,
       Bytes{}, body_end, ScanOutcome::too_large, Bytes{}, body - 16},
      {"a description of 16 MiB + 1 that the file holds is refused",
       Builder().preamble().record("Header  ", body).record("descript", limit + 1).build(), 0,
       Bytes{}, body_start + 16 + limit + 1, ScanOutcome::too_large, Bytes{}, limit + 1},
      {"a description of exactly 16 MiB is read",
       Builder().preamble().record("Header  ", body).record("descript", limit).build(),
       body_start + 16 + limit - 1, Bytes{'z'}, body_start + 16 + limit, ScanOutcome::found,
       [&] {
         Bytes description(limit + 2, 0);
         description[limit - 1] = 'z';
         return description;
       }(),
       0},
      {"a description that the file holds in part is none",
       Builder().preamble().record("Header  ", body).record("descript", 1000).build(), 0, Bytes{},
       body_start + 16 + 999, ScanOutcome::no_description, Bytes{}, 0},
      {"a description reaching past the header body is none, however long",
       Builder().preamble().record("Header  ", body).record("descript", body).build(), 0, Bytes{},
       body_end + 16, ScanOutcome::no_description, Bytes{}, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    int fd = sparse_file(row.head, row.tail_offset, row.tail, row.size);
    ASSERT_GE(fd, 0);
    ScanResult scan = scan_container(fd);
    close(fd);
    EXPECT_EQ(scan.outcome, row.outcome);
    EXPECT_EQ(scan.description.size(), row.description.size());
    EXPECT_TRUE(scan.description == row.description);
    EXPECT_EQ(scan.declared_length, row.declared_length);
  }
}

TEST(ContainerScan, ADescriptionOver16MiBIsRefusedBeforeItsBodyIsRead) {
  // The container holds 3 bytes of a description that declares 16 MiB + 1.
  const Bytes container = Builder()
                              .preamble()
                              .record("Header  ", 16 + 16777217)  // The header record.
                              .record("descript", 16777217)       //   The description,
                              .text("abc")                        //   3 bytes of its body.
                              .build();
  ScanResult memory = scan_container(container);
  EXPECT_EQ(memory.outcome, ScanOutcome::too_large);
  EXPECT_EQ(memory.declared_length, 16777217u);
  for (int fd : {file_with(container), pipe_with(container)}) {
    ASSERT_GE(fd, 0);
    ScanResult scan = scan_container(fd);
    close(fd);
    EXPECT_EQ(scan.outcome, ScanOutcome::too_large);
    EXPECT_EQ(scan.declared_length, 16777217u);
  }
}

}  // namespace
