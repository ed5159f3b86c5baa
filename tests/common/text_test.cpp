#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/code_page_guard.h"

namespace {

TEST(TextTest, ToLowerDbcsLowersOnlyAsciiOutsideDoubleByteCharacters) {
  CodePageGuard guard(CodePage::cp932);
  EXPECT_EQ(to_lower_dbcs("ABC.PNG"), "abc.png");
  // 0x83 0x41 is one character: its trail byte stays a capital letter.
  EXPECT_EQ(to_lower_dbcs("\x83\x41Z"), "\x83\x41z");
  // Single-byte katakana and bytes that are no lead byte are left alone.
  EXPECT_EQ(to_lower_dbcs("\xB1\xF0Q"), "\xB1\xF0q");
  // A lone lead byte at the end ends the scan.
  EXPECT_EQ(to_lower_dbcs("A\x83"), "a\x83");
}

TEST(TextTest, SplitStringKeepsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"12,34", {"12", "34"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {"no separator", {"no separator"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_string(c.text, ","), c.pieces) << c.text;
  EXPECT_EQ(split_string("a--b--", "--"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(split_string("a,b", ""), (std::vector<std::string>{"a,b"}));
}

TEST(TextTest, FormatStringFormatsAnyLength) {
  EXPECT_EQ(format_string("merged/%s+%s+%s+%s+%s+%s+%s.bmp", "A", "L", "1", "u", "h", "g", "3"),
            "merged/A+L+1+u+h+g+3.bmp");
  std::string long_text(20000, 'x');
  EXPECT_EQ(format_string("<%s>", long_text.c_str()), "<" + long_text + ">");
  EXPECT_EQ(format_string("%s", ""), "");
}

// A stream over `content` for read_line.
FILE* stream_of(const std::string& content) {
  FILE* stream = tmpfile();
  fwrite(content.data(), 1, content.size(), stream);
  rewind(stream);
  return stream;
}

TEST(TextTest, ReadLineStripsLineEnds) {
  FILE* stream = stream_of("abc\r\n\r\nin\rside\nlast");
  EXPECT_EQ(read_line(stream), "abc");
  EXPECT_EQ(read_line(stream), "");          // A line of only CR LF.
  EXPECT_EQ(read_line(stream), "in\rside");  // A CR inside the line stays.
  EXPECT_EQ(read_line(stream), "last");      // Last line without line end.
  EXPECT_TRUE(feof(stream));
  EXPECT_EQ(read_line(stream), "");
  fclose(stream);
}

TEST(TextTest, ReadLineReturnsLongLinesInPieces) {
  std::string line(16383 + 10, 'q');
  FILE* stream = stream_of(line + "\nnext\n");
  EXPECT_EQ(read_line(stream), std::string(16383, 'q'));
  EXPECT_EQ(read_line(stream), std::string(10, 'q'));
  EXPECT_EQ(read_line(stream), "next");
  fclose(stream);
}

TEST(TextTest, ParseAtolConvertsLikeAtol) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"abc", 0},
      {"", 0},
      {" 7", 7},
      {"\t\n-12px", -12},
      {"+45", 45},
      {"- 5", 0},
      {"12,34", 12},
      {"-1", -1},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_atol(c.text), c.value) << c.text;
}

}  // namespace
