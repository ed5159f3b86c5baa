#include "blurbex/description.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "blurbex/container_fixture.h"
#include "common/temp_folder.h"

namespace {

std::u16string repeated(char16_t unit, size_t count) {
  return std::u16string(count, unit);
}

std::string repeated(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

std::vector<ContainerCase> conversion_cases() {
  const CodePage utf8 = CodePage::utf8;
  const CodePage cp932 = CodePage::cp932;
  return {
      {"a body holding only FF FE gives the empty text",
       Builder()
           .preamble()
           .record("Header  ", 16 + 2)  // The header record.
           .record("descript", 2)       //   The description sub-record,
           .raw({0xFF, 0xFE})           //   its body: the byte-order mark alone.
           .build(),
       utf8, ""},
      {"UTF-16 ends at a zero unit in the middle",
       Builder()
           .preamble()
           .record("Header  ", 16 + 2 + 10)           // The header record.
           .record("descript", 2 + 10)                //   The description sub-record,
           .raw({0xFF, 0xFE})                         //   the byte-order mark,
           .utf16(std::u16string_view(u"AB\0CD", 5))  //   five units, the third zero.
           .build(),
       utf8, "AB"},
      {"UTF-16 in CP932: characters that CP932 lacks become +",
       Builder()
           .preamble()
           .record("Header  ", 16 + 2 + 10)    // The header record.
           .record("descript", 2 + 10)         //   The description sub-record,
           .raw({0xFF, 0xFE})                  //   the byte-order mark,
           .utf16(u"\u00E9\u3042\U0001F600x")  //   e-acute (not in CP932), hiragana a (82 A0),
                                               //   an emoji (a surrogate pair), x.
           .build(),
       cp932, "+\x82\xA0+x"},
      {"UTF-16 in UTF-8",
       Builder()
           .preamble()
           .record("Header  ", 16 + 2 + 10)    // The header record.
           .record("descript", 2 + 10)         //   The description sub-record,
           .raw({0xFF, 0xFE})                  //   the byte-order mark,
           .utf16(u"\u00E9\u3042\U0001F600x")  //   the same four characters.
           .build(),
       utf8,
       "\xC3\xA9"
       "\xE3\x81\x82"
       "\xF0\x9F\x98\x80"
       "x"},
      {"an odd-length UTF-16 body drops its last byte",
       Builder()
           .preamble()
           .record("Header  ", 16 + 5)  // The header record.
           .record("descript", 5)       //   The description sub-record,
           .raw({0xFF, 0xFE})           //   the byte-order mark,
           .raw({'A', 0x00})            //   "A",
           .raw({'B'})                  //   half a unit.
           .build(),
       utf8, "A"},
      {"UTF-16 whose conversion needs more than 4095 bytes is converted whole",
       Builder()
           .preamble()
           .record("Header  ", 16 + 2 + 6000)  // The header record.
           .record("descript", 2 + 6000)       //   The description sub-record,
           .raw({0xFF, 0xFE})                  //   the byte-order mark,
           .utf16(repeated(u'\u3042', 3000))   //   3000 hiragana a: 9000 bytes of UTF-8.
           .build(),
       utf8, repeated("\xE3\x81\x82", 3000)},
      {"a body starting FE FF is narrow text",
       Builder()
           .preamble()
           .record("Header  ", 16 + 5)  // The header record.
           .record("descript", 5)       //   The description sub-record,
           .raw({0xFE, 0xFF})           //   a big-endian byte-order mark,
           .raw({'A', 0x00, 'B'})       //   "A", a zero byte, "B".
           .build(),
       utf8,
       "\xFE\xFF"
       "A"},
      {"narrow text ends at its first zero byte",
       Builder()
           .preamble()
           .record("Header  ", 16 + 7)  // The header record.
           .record("descript", 7)       //   The description sub-record,
           .text("one")                 //   its body: "one",
           .raw({0})                    //   a zero byte,
           .text("two")                 //   "two".
           .build(),
       utf8, "one"},
      {"CR LF inside the text stays",
       Builder()
           .preamble()
           .record("Header  ", 16 + 19)      // The header record.
           .record("descript", 19)           //   The description sub-record,
           .text("#hot-spot\r\n120,45\r\n")  //   its body.
           .build(),
       cp932, "#hot-spot\r\n120,45\r\n"},
  };
}

TEST(DescriptionText, ConvertsTheDescriptionFromMemoryFilesAndPipes) {
  expect_texts_from_memory_files_and_pipes(conversion_cases());
}

// The file holds the text's bytes and nothing else, whatever they are, and each write replaces
// the whole of what was there.
TEST(DescriptionFile, HoldsExactlyTheTextAndReplacesAnOlderOne) {
  TempFolder folder;
  const std::string path = folder.path() + "/layer+description.txt";
  const mode_t before = umask(027);
  const std::string texts[] = {
      std::string("#hot-spot\r\n120,45\r\n\0tail", 24),  // CR LF and a zero byte as they are.
      "short",                                           // Shorter than the file it replaces.
      "",                                                // An empty description: 0 bytes.
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const OutputResult written = write_description_file(path, text);
    EXPECT_TRUE(written.ok());
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    EXPECT_EQ(contents.str(), text);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
        << "no temporary file is left";
  }
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  umask(before);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // Read and write (0666) less the umask 027.

  // A replaced file keeps its permission bits.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  EXPECT_TRUE(write_description_file(path, "again").ok());
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604u);
}

}  // namespace
