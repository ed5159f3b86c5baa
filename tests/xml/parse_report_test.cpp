#include "xml/parse_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "xml/xml_test_support.h"

namespace {

// A message as libxml2 raises it: from the document itself when `file` is set.
xmlError raised(const char* message, xmlErrorLevel level, int line, int column,
                const char* file = "doc.xml") {
  xmlError error = {};
  error.message = const_cast<char*>(message);
  error.level = level;
  error.file = const_cast<char*>(file);
  error.line = line;
  error.int2 = column;
  return error;
}

TEST(ParseReportTest, TheFirstFatalMessageIsReportedWithTheFirstPositionFromItOn) {
  struct Case {
    const char* what;
    std::vector<xmlError> raised;
    std::string message;
    int line;
    int column;
  };
  const Case cases[] = {
      {"nothing raised", {}, "", 0, 0},
      {"a warning is not kept", {raised("careful\n", XML_ERR_WARNING, 1, 2)}, "", 0, 0},
      {"no fatal message: the first",
       {raised("first\n", XML_ERR_ERROR, 1, 2), raised("second\n", XML_ERR_ERROR, 3, 4)},
       "first\n",
       1,
       2},
      {"the fatal one, not the error before it",
       {raised("error\n", XML_ERR_ERROR, 1, 2), raised("fatal\n", XML_ERR_FATAL, 5, 6)},
       "fatal\n",
       5,
       6},
      // An encoding error carries no file name: the complaint after it gives the place.
      {"a position from a later message",
       {raised("conversion\n", XML_ERR_FATAL, 9, 9, nullptr),
        raised("no position\n", XML_ERR_ERROR, 0, 0), raised("cut\n", XML_ERR_FATAL, 3, 7)},
       "conversion\n",
       3,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorCollector collector;
    for (const xmlError& error : c.raised)
      collector.add(error);
    const RaisedError reported = collector.reported();
    EXPECT_EQ(reported.message, c.message);
    EXPECT_EQ(reported.line, c.line);
    EXPECT_EQ(reported.column, c.column);
  }
}

TEST(ParseReportTest, TheSourceLineIsTheLineAsTheParserCountsIt) {
  // A byte-order mark, then lines ended by CR LF, CR and LF, and a last one without an end.
  const std::string raw = "\xEF\xBB\xBF<a>\r\n<b>\r<c>\n<d>";
  const std::string expected[] = {"", "<a>", "<b>", "<c>", "<d>", ""};
  for (int line = 0; line <= 5; ++line) {
    SCOPED_TRACE(line);
    const XmlParseFailure failure = located_failure("reason\n", line, 2, raw, "");
    EXPECT_EQ(failure.reason, "reason\n");
    EXPECT_EQ(failure.line, line);
    EXPECT_EQ(failure.column, 2);
    EXPECT_EQ(failure.source_line, expected[line]);
  }
  // Other encodings come back in UTF-8 (花 is CP932 89 D4, 舻 U+823B).
  EXPECT_EQ(located_failure("r\n", 2, 1, "<a>\n<\x89\xD4>", "CP932").source_line, "<\xE8\x8A\xB1>");
  EXPECT_EQ(located_failure("r\n", 1, 1, std::string("<\0\x3B\x82>\0", 6), "UTF-16LE").source_line,
            "<\xE8\x88\xBB>");
  // A code unit that does not convert becomes 0xFF: the lead byte 0x85 has no character in
  // CP932, and the byte after it is read on its own.
  EXPECT_EQ(located_failure("r\n", 1, 1, "<\x85\x40>", "CP932").source_line, "<\xFF@>");
}

TEST(ParseReportTest, TheReportShowsTheLineOnlyWhenItIsKnown) {
  CodePageGuard guard(CodePage::utf8);
  struct Case {
    XmlParseFailure failure;
    std::string report;
  };
  const Case cases[] = {
      {{"Tag mismatch\n", 3, 7, "<b></c>"}, "Cannot parse p.xml: Tag mismatch\nLine 3.7:\n<b></c>"},
      {{"No position\n", 0, 0, ""}, "Cannot parse p.xml: No position\n"},
      {{"Empty line\n", 2, 1, ""}, "Cannot parse p.xml: Empty line\n"},
      // libxml2 words a few reasons without a line feed: the line report still starts a line.
      {{"Comment too big found", 2, 10000015, "<!--"},
       "Cannot parse p.xml: Comment too big found\nLine 2.10000015:\n<!--"},
      {{"No line feed, no position", 0, 0, ""}, "Cannot parse p.xml: No line feed, no position\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_report_text("p.xml", c.failure), c.report);
}

// The UTF-16LE bytes of `text`.
std::string utf16le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

TEST(ParseReportTest, ParseFailuresPrintTheReportAndExitWithMinusOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;  // written to the file `name`
    CodePage page;
    std::string reason_start;  // the start of libxml2's reason, after "Cannot parse <path>: "
    std::string line_report;   // "Line <line>.<column>:\n<source line>", or empty for none
  };
  // libxml2 places a tag mismatch just after the offending end tag and counts the column in
  // characters from 1: `<b id="花子"></c>` is 15 characters in every encoding, so column 16.
  const std::string sjis_declaration = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  const Case cases[] = {
      {"mismatched end tag", "tag.xml", "<a>\r\n  <b id=\"x\"></c>\r\n</a>\r\n", CodePage::cp932,
       "Opening and ending tag mismatch", "Line 2.17:\n  <b id=\"x\"></c>"},
      {"Shift_JIS line, CP932 mode", "sjis.xml",
       sjis_declaration + "<a>\n<b id=\"\x89\xD4\x8E\x71\"></c>\n</a>\n", CodePage::cp932,
       "Opening and ending tag mismatch", "Line 3.16:\n<b id=\"\x89\xD4\x8E\x71\"></c>"},
      {"Shift_JIS line, UTF-8 mode", "sjis.xml",
       sjis_declaration + "<a>\n<b id=\"\x89\xD4\x8E\x71\"></c>\n</a>\n", CodePage::utf8,
       "Opening and ending tag mismatch", "Line 3.16:\n<b id=\"\xE8\x8A\xB1\xE5\xAD\x90\"></c>"},
      {"UTF-16 line", "utf16.xml", utf16le(u"\uFEFF<a>\n<b id=\"\u82B1\u5B50\"></c>"),
       CodePage::cp932, "Opening and ending tag mismatch",
       "Line 2.16:\n<b id=\"\x89\xD4\x8E\x71\"></c>"},
      // The encoding error has no position of its own; the parser's complaint that follows it
      // gives one, and the undecodable bytes show as replacement characters.
      {"bytes invalid in the declared encoding", "bad_bytes.xml",
       sjis_declaration + "<a>\n<b x=\"\xFF\xFE\"/></a>", CodePage::cp932,
       "input conversion failed", "Line 3.7:\n<b x=\"??\"/></a>"},
      {"empty file: the source line is empty", "empty.xml", "", CodePage::cp932,
       "Document is empty", ""},
      {"truncated document", "cut.xml", "<a><b>", CodePage::cp932, "", "Line 1.7:\n<a><b>"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, c.bytes);
    ChildOutcome outcome = load_in_child(path, c.page);
    EXPECT_EQ(outcome.status, 255) << c.what;
    std::string prefix = "Cannot parse " + path + ": " + c.reason_start;
    EXPECT_EQ(outcome.errors.rfind(prefix, 0), 0u) << c.what << ": " << outcome.errors;
    size_t line_break = outcome.errors.find('\n');
    ASSERT_NE(line_break, std::string::npos) << c.what;
    EXPECT_EQ(outcome.errors.substr(line_break + 1), c.line_report) << c.what;
  }
}

// The text of the source line in a parse report: what follows "Line <line>.<column>:\n".
std::string reported_line(const std::string& errors) {
  size_t at = errors.find("\nLine ");
  if (at == std::string::npos)
    at = errors.find("Line ");  // The reason did not end in a line break.
  size_t text = at == std::string::npos ? at : errors.find(":\n", at);
  return text == std::string::npos ? "(no line report)" : errors.substr(text + 2);
}

TEST(ParseReportTest, LongSourceLinesAreCutAtACharacterBoundary) {
  TempDir dir;
  const std::string hana = "\xE8\x8A\xB1";  // 花: CP932 89 D4
  const std::string a = "\xE4\xBA\x9C";     // 亜: CP932 88 9F, a trail byte that can lead
  const std::string hana_cp932 = "\x89\xD4";
  const std::string a_cp932 = "\x88\x9F";
  const std::string x = "x";
  auto repeat = [](const std::string& text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i)
      result += text;
    return result;
  };
  struct Case {
    const char* what;
    std::string value;  // UTF-8; the line is <b id="value"></c>, 7 bytes before the value
    CodePage page;
    std::string shown;  // the line as the report shows it
  };
  const Case cases[] = {
      {"short line", repeat(x, 242), CodePage::cp932, "<b id=\"" + repeat(x, 242) + "\"></c>"},
      {"long line", repeat(x, 2000000), CodePage::cp932, "<b id=\"" + repeat(x, 249) + "..."},
      // 花 takes the bytes 255 and 256: the cut comes before it.
      {"character across the cut", repeat(x, 248) + hana + "yy", CodePage::cp932,
       "<b id=\"" + repeat(x, 248) + "..."},
      // 花 takes the bytes 254 and 255 in CP932, 254 to 256 in UTF-8.
      {"character at the cut, CP932", repeat(x, 247) + hana + "yy", CodePage::cp932,
       "<b id=\"" + repeat(x, 247) + hana_cp932 + "..."},
      {"character at the cut, UTF-8", repeat(x, 247) + hana + "yy", CodePage::utf8,
       "<b id=\"" + repeat(x, 247) + "..."},
      // Double-byte characters whose second byte could start one: 7 + 245 + 2 * 2 = 256 bytes.
      {"trail bytes that could lead", repeat(x, 245) + repeat(a, 60), CodePage::cp932,
       "<b id=\"" + repeat(x, 245) + a_cp932 + a_cp932 + "..."},
      {"trail bytes that could lead, shifted", repeat(x, 246) + repeat(a, 60), CodePage::cp932,
       "<b id=\"" + repeat(x, 246) + a_cp932 + "..."},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("long.xml", "<a>\n<b id=\"" + c.value + "\"></c>\n</a>\n");
    ChildOutcome outcome = load_in_child(path, c.page);
    EXPECT_EQ(outcome.status, 255) << c.what;
    EXPECT_EQ(outcome.errors.rfind("Cannot parse " + path + ": Opening and ending tag mismatch", 0),
              0u)
        << c.what;
    EXPECT_EQ(reported_line(outcome.errors), c.shown) << c.what;
  }
}

}  // namespace
