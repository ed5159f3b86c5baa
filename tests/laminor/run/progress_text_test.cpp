#include "laminor/run/progress_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/code_page.h"
#include "common/code_page_guard.h"

namespace {

// 花子 in CP932 and in UTF-8; ｱ (half-width katakana) in both.
constexpr char kHanakoCp932[] = "\x89\xD4\x8E\x71";
constexpr char kHanakoUtf8[] = "\xE8\x8A\xB1\xE5\xAD\x90";
constexpr char kKanaCp932[] = "\xB1";
constexpr char kKanaUtf8[] = "\xEF\xBD\xB1";

TEST(ProgressTextTest, DisplayColumns) {
  struct Case {
    CodePage page;
    std::string text;
    size_t columns;
  };
  const Case kCases[] = {
      {CodePage::cp932, "abc", 3},
      {CodePage::cp932, kHanakoCp932, 4},                   // Two double-byte characters.
      {CodePage::cp932, std::string(kKanaCp932) + "a", 2},  // Half-width katakana: 1 column.
      {CodePage::cp932, "a\x89", 2},                        // A lead byte at the end: 1.
      {CodePage::utf8, kHanakoUtf8, 4},                     // CJK ideographs: wide.
      {CodePage::utf8, kKanaUtf8, 1},                       // Half-width forms: narrow.
      {CodePage::utf8, "caf\xC3\xA9", 4},                   // é: narrow.
      {CodePage::utf8, "\xF0\x9F\x98\x80", 2},              // U+1F600, a pictograph: wide.
      {CodePage::utf8, "\xEF\xBC\xA1", 2},                  // U+FF21, full-width A: wide.
      {CodePage::utf8, "\xE3\x81\x82\xE3\x80\x82", 4},      // あ and the ideographic full stop.
      {CodePage::utf8, "\xFF", 1},                          // No character: 1 a byte.
      {CodePage::utf8, "\xE8\x8A", 2},                      // A cut sequence: 1 a byte.
      {CodePage::utf8,
       "\xE8"
       "a\xB1",
       3},                                             // A broken sequence: 1 a byte.
      {CodePage::utf8, std::string(kHanakoCp932), 3},  // 89: no character; D4 8E: U+050E; q.
  };
  for (const Case& c : kCases) {
    CodePageGuard guard(c.page);
    EXPECT_EQ(display_columns(c.text), c.columns) << testing::PrintToString(c.text);
  }
}

TEST(ProgressTextTest, TextOfTheLine) {
  struct Case {
    CodePage page;
    uint64_t done;
    uint64_t total;
    double seconds;
    std::string name;
    size_t width;
    std::string text;
  };
  const std::string hanako_cp932 = std::string("merged/") + kHanakoCp932;
  const std::string hanako_utf8 = std::string("merged/") + kHanakoUtf8;
  // "[1/1] 100% 1.0/s 0:00 left " is 27 columns; "merged/" ends at column 34, 花 takes
  // columns 35 and 36, 子 37 and 38.
  const std::string done_prefix = "[1/1] 100% 1.0/s 0:00 left merged/";
  const Case kCases[] = {
      // Nothing to do: a walk of no combination is done.
      {CodePage::cp932, 0, 0, 0.0, "", 80, "[0/0] 100% 0.0/s -:-- left "},
      // No time has passed, or nothing is done yet: no rate, no time left.
      {CodePage::cp932, 0, 5, 3.0, "a", 80, "[0/5]   0% 0.0/s -:-- left a"},
      {CodePage::cp932, 2, 5, 0.0, "a", 80, "[2/5]  40% 0.0/s -:-- left a"},
      // 3 of 4 in 1.5 s: 2 a second, the last one in half a second, shown rounded as 0:01.
      {CodePage::cp932, 3, 4, 1.5, "b", 80, "[3/4]  75% 2.0/s 0:01 left b"},
      // 1 of 4000 in a second: 3999 s left, 1 h 6 min 39 s.
      {CodePage::cp932, 1, 4000, 1.0, "c", 80, "[1/4000]   0% 1.0/s 1:06:39 left c"},
      // 10 of 20 in 7199 s: as long again, just under two hours.
      {CodePage::cp932, 10, 20, 7199.0, "d", 80, "[10/20]  50% 0.0/s 1:59:59 left d"},
      // 59 min 59.6 s rounds up to the hour.
      {CodePage::cp932, 1, 2, 3599.6, "e", 80, "[1/2]  50% 0.0/s 1:00:00 left e"},
      // The cut: never inside a double-byte character, whichever code page holds it.
      {CodePage::cp932, 1, 1, 1.0, hanako_cp932, 34, done_prefix},
      {CodePage::cp932, 1, 1, 1.0, hanako_cp932, 35, done_prefix},
      {CodePage::cp932, 1, 1, 1.0, hanako_cp932, 36, done_prefix + "\x89\xD4"},
      {CodePage::cp932, 1, 1, 1.0, hanako_cp932, 37, done_prefix + "\x89\xD4"},
      {CodePage::cp932, 1, 1, 1.0, hanako_cp932, 38, done_prefix + kHanakoCp932},
      // 﨑 (0xFA 0xB1): a lead byte past 0xEF starts a double-byte character too.
      {CodePage::cp932, 1, 1, 1.0, "merged/\xFA\xB1", 35, done_prefix},
      {CodePage::cp932, 1, 1, 1.0, "merged/\xFA\xB1", 36, done_prefix + "\xFA\xB1"},
      {CodePage::utf8, 1, 1, 1.0, hanako_utf8, 35, done_prefix},
      {CodePage::utf8, 1, 1, 1.0, hanako_utf8, 37, done_prefix + "\xE8\x8A\xB1"},
      // Half-width katakana take one column each.
      {CodePage::cp932, 1, 1, 1.0, "merged/\xB1\xB1\xB1", 36, done_prefix + "\xB1\xB1"},
      {CodePage::utf8, 1, 1, 1.0, std::string("merged/") + kKanaUtf8 + kKanaUtf8, 35,
       done_prefix + kKanaUtf8},
      // An escape that terminal_text wrote in a name (a carriage return) is cut before, never
      // inside.
      {CodePage::utf8, 1, 1, 1.0, "merged/a\\x0Db", 36, done_prefix + "a"},
      {CodePage::utf8, 1, 1, 1.0, "merged/a\\x0Db", 38, done_prefix + "a"},
      {CodePage::utf8, 1, 1, 1.0, "merged/a\\x0Db", 39, done_prefix + "a\\x0D"},
      {CodePage::cp932, 1, 1, 1.0, "merged/a\\x0Db", 40, done_prefix + "a\\x0Db"},
      // Cut inside the counts, and to nothing.
      {CodePage::cp932, 1, 1, 1.0, "x", 4, "[1/1"},
      {CodePage::cp932, 1, 1, 1.0, "x", 0, ""},
  };
  for (const Case& c : kCases) {
    CodePageGuard guard(c.page);
    EXPECT_EQ(progress_text(c.done, c.total, c.seconds, c.name, c.width), c.text)
        << c.done << "/" << c.total << " in " << c.seconds << " s, width " << c.width;
  }
}

}  // namespace
