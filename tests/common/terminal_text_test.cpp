#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/code_page_guard.h"

namespace {

struct ShownCase {
  CodePage page;
  std::string text;
  std::string shown;
};

TEST(TerminalTextTest, BytesThatActOnTheTerminalAreShownAsHex) {
  using std::string_literals::operator""s;
  const ShownCase cases[] = {
      {CodePage::utf8, "merged/a+b.bmp", "merged/a+b.bmp"},  // Printable ASCII as it is.
      {CodePage::utf8, "a\rb", "a\\x0Db"},                   // CR would overwrite the line.
      {CodePage::utf8, "a\nb", "a\\x0Ab"},                   // LF would split it.
      {CodePage::utf8, "\x1b[2J", "\\x1B[2J"},               // An escape sequence.
      {CodePage::utf8, "a\tb\x7f", "a\\x09b\\x7F"},          // TAB and DEL.
      {CodePage::utf8, "\0x"s, "\\x00x"},                    // NUL.
      {CodePage::utf8, "\xE8\xA1\xA8", "\xE8\xA1\xA8"},      // U+8868, a character.
      {CodePage::utf8, "\xC2\xA0", "\xC2\xA0"},              // U+00A0, past the C1 controls.
      {CodePage::utf8, "\xC2\x85", "\\xC2\\x85"},            // U+0085 (NEL), a C1 control.
      {CodePage::utf8,
       "\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J"},                                              // U+009B (CSI), a C1 control.
      {CodePage::utf8, "\x9B", "\\x9B"},                             // A lone continuation byte.
      {CodePage::utf8, "\xE8\xA1", "\\xE8\\xA1"},                    // A cut sequence.
      {CodePage::utf8, "\xC0\xAF", "\\xC0\\xAF"},                    // An overlong "/".
      {CodePage::utf8, "\xED\xA0\x80", "\\xED\\xA0\\x80"},           // A surrogate.
      {CodePage::utf8, "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // Past U+10FFFF.
      {CodePage::utf8, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // U+1F600.
      // In CP932, 0x81-0x9F start double-byte characters: 0x95 0x5C is one, and so is 0x82 0xA0.
      {CodePage::cp932, "\x95\x5C\x82\xA0", "\x95\x5C\x82\xA0"},
      {CodePage::cp932, "\xB1\xDF", "\xB1\xDF"},      // Half-width katakana.
      {CodePage::cp932, "a\rb\x1b", "a\\x0Db\\x1B"},  // Controls as in UTF-8.
      {CodePage::cp932, "\x82\n", "\\x82\\x0A"},      // A lead byte before a control.
      {CodePage::cp932, "\x82", "\\x82"},             // A lead byte at the end.
      {CodePage::cp932, "\x80\xA0\xFD\xFF", "\\x80\\xA0\\xFD\\xFF"},  // No character.
      {CodePage::cp932, "\x82\x7F", "\\x82\\x7F"},                    // 0x7F is no second byte.
  };
  for (const ShownCase& row : cases) {
    CodePageGuard guard(row.page);
    EXPECT_EQ(terminal_text(row.text), row.shown) << testing::PrintToString(row.text);
  }
}

TEST(TerminalTextTest, KeptBytesStay) {
  CodePageGuard guard(CodePage::utf8);
  EXPECT_EQ(terminal_text("a\rb: failed\nLine 2.3:\n", "\n"), "a\\x0Db: failed\nLine 2.3:\n");
}

}  // namespace
