/*
 * Checks conversion between the narrow code page, UTF-8 and UTF-16, and how a page is chosen from
 * a character set, an option or the locale. The conversions and is_lead_byte depend on the current
 * code page, so their tests pin it with a CodePageGuard whose scope must cover the calls. Tests
 * that only map a name to a page need no guard.
 */
#include "common/code_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/code_page_guard.h"
#include "common/process_runner.h"

namespace {

struct ClassWord {
  const char* utf8;
  // Some second bytes lie in the ASCII range, such as 0x54 ('T') in 0x83 0x54, so a conversion
  // that took bytes one at a time would fail on these words.
  const char* cp932;
};

// The class words of the definition document, as UTF-8 and as CP932 bytes.
const ClassWord kClassWords[] = {
    {"人物", "\x90\x6C\x95\xA8"},           {"サイズ", "\x83\x54\x83\x43\x83\x59"},
    {"ポーズ", "\x83\x7C\x81\x5B\x83\x59"}, {"服装", "\x95\x9E\x91\x95"},
    {"髪型", "\x94\xAF\x8C\x5E"},
};

TEST(CodePageTest, ClassWordsRoundTripInBothModes) {
  for (const ClassWord& word : kClassWords) {
    {
      CodePageGuard guard(CodePage::cp932);
      EXPECT_EQ(utf8_to_narrow(word.utf8, '?'), word.cp932) << word.utf8;
      EXPECT_EQ(narrow_to_utf8(word.cp932, '?'), word.utf8) << word.utf8;
      EXPECT_EQ(utf16_to_narrow(narrow_to_utf16(word.cp932, '?'), '?'), word.cp932);
    }
    {
      // The block above has ended, so its guard has already restored the earlier page before this
      // one pins UTF-8.
      CodePageGuard guard(CodePage::utf8);
      EXPECT_EQ(utf8_to_narrow(word.utf8, '?'), word.utf8);
      EXPECT_EQ(narrow_to_utf8(word.utf8, '?'), word.utf8);
      EXPECT_EQ(utf16_to_narrow(narrow_to_utf16(word.utf8, '?'), '?'), word.utf8);
    }
  }
}

TEST(CodePageTest, CharactersWithoutExactCounterpartBecomeTheReplacement) {
  // Literals here are split after a hex escape because the escape takes in every hex digit that
  // follows: "\xA5" directly before "b" would be read as one escape.
  CodePageGuard guard(CodePage::cp932);
  // U+00A5 (yen sign) must never turn into 0x5C, a path separator; U+203E never into '~'.
  EXPECT_EQ(utf8_to_narrow("a\xC2\xA5"
                           "b",
                           '?'),
            "a?b");
  EXPECT_EQ(utf8_to_narrow("\xE2\x80\xBE", '+'), "+");
  // U+00E9 and an emoji outside the BMP have no CP932 form.
  EXPECT_EQ(utf16_to_narrow(u"x\u00E9y", '+'), "x+y");
  // The emoji is two UTF-16 units, a surrogate pair, yet gives one '+': replacement goes by
  // character, not by unit.
  EXPECT_EQ(utf16_to_narrow(u"\U0001F600", '+'), "+");
  // Unpaired surrogates and invalid UTF-8 are replaced too.
  EXPECT_EQ(utf16_to_narrow(std::u16string(1, char16_t{0xD800}) + u"a", '+'), "+a");
  // Each of the three invalid bytes gets its own '?', and the valid 'z' after them is kept.
  EXPECT_EQ(utf8_to_narrow("\xFF\xC0\xAF"
                           "z",
                           '?'),
            "???z");
  // Backslash and tilde are the ASCII characters in CP932.
  EXPECT_EQ(narrow_to_utf8("\\~", '?'), "\\~");
  // A byte that is no valid CP932 character, and a lead byte cut off at the end.
  EXPECT_EQ(narrow_to_utf8("\xA0"
                           "a\x81",
                           '?'),
            "?a?");
}

TEST(CodePageTest, Utf8ModeKeepsEveryCharacter) {
  CodePageGuard guard(CodePage::utf8);
  EXPECT_EQ(utf8_to_narrow("\xC2\xA5\xF0\x9F\x98\x80", '?'), "\xC2\xA5\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_narrow(u"\u00A5\U0001F600", '+'), "\xC2\xA5\xF0\x9F\x98\x80");
  EXPECT_EQ(narrow_to_utf16("\xE3\x81\x82", '?'), u"\u3042");
  // 0x95 would start a double-byte character in CP932, but in UTF-8 it is a stray byte: it alone
  // is replaced and 'z' is not swallowed.
  EXPECT_EQ(utf8_to_narrow("a\x95z", '?'), "a?z");
}

TEST(CodePageTest, LeadBytesFollowTheCodePage) {
  {
    CodePageGuard guard(CodePage::cp932);
    // These are the edges of the ranges 0x81 to 0x9F and 0xE0 to 0xEF, where an off-by-one would
    // show.
    for (int byte : {0x81, 0x9F, 0xE0, 0xEF})
      EXPECT_TRUE(is_lead_byte(byte)) << byte;
    // 0x5C can be the second byte of a character but does not start one.
    for (int byte : {0x80, 0xA0, 0xDF, 0xF0, 0xFC, 0x5C})
      EXPECT_FALSE(is_lead_byte(byte)) << byte;
  }
  CodePageGuard guard(CodePage::utf8);
  for (int byte = 0; byte < 256; ++byte)
    EXPECT_FALSE(is_lead_byte(byte)) << byte;
}

TEST(CodePageTest, AShiftJisCharacterSetSelectsCp932AndAnyOtherUtf8) {
  const struct {
    const char* codeset;  // as nl_langinfo(CODESET) names it
    CodePage page;
  } cases[] = {
      {"SHIFT_JIS", CodePage::cp932},
      {"shift_jis", CodePage::cp932},
      {"SJIS", CodePage::cp932},
      {"sjis", CodePage::cp932},
      {"CP932", CodePage::cp932},
      {"WINDOWS-31J", CodePage::cp932},
      {"Windows-31J", CodePage::cp932},
      {"UTF-8", CodePage::utf8},
      {"ANSI_X3.4-1968", CodePage::utf8},  // the C/POSIX locale
      {"EUC-JP", CodePage::utf8},
      {"ISO-8859-1", CodePage::utf8},
      {"SHIFT_JISX0213", CodePage::utf8},  // not CP932's table
      {"", CodePage::utf8},
      {nullptr, CodePage::utf8},
  };
  // A null char pointer must not be streamed, so the message puts a text in its place.
  for (const auto& c : cases)
    EXPECT_EQ(code_page_for_codeset(c.codeset), c.page) << (c.codeset ? c.codeset : "(null)");
}

TEST(CodePageTest, TheOptionNamesEitherCodePageInAnyCase) {
  EXPECT_EQ(code_page_named("cp932"), CodePage::cp932);
  EXPECT_EQ(code_page_named("CP932"), CodePage::cp932);
  EXPECT_EQ(code_page_named("utf-8"), CodePage::utf8);
  EXPECT_EQ(code_page_named("UTF-8"), CodePage::utf8);
  // Apart from case the name must match whole: "sjis" is accepted as a codeset above but not as an
  // option, and a trailing space is enough to refuse.
  for (const char* bad : {"", "utf8", "sjis", "932", "cp932 ", "utf-16"})
    EXPECT_EQ(code_page_named(bad), std::nullopt) << bad;
}

TEST(CodePageTest, ModeFollowsTheLocaleCharacterSet) {
  // Pinning the page already in force changes nothing now; the guard is here to undo what
  // select_code_page_from_locale sets in the loop.
  CodePageGuard guard(code_page());
  const struct {
    const char* locale;
    CodePage page;
  } cases[] = {
      {kUtf8Locale, CodePage::utf8},      {kCLocale, CodePage::utf8}, {"POSIX", CodePage::utf8},
      {"no_SUCH.locale", CodePage::utf8},  // setlocale fails: the C locale stays
      {kShiftJisLocale, CodePage::cp932},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test_locale_available(c.locale));
    set_test_locale(c.locale);
    select_code_page_from_locale();
    EXPECT_EQ(code_page(), c.page) << c.locale;
  }
  // The guard brings back only the code page, so the environment and the LC_CTYPE locale are reset
  // by hand for later tests.
  unsetenv("LC_ALL");
  setlocale(LC_CTYPE, "C");
}

}  // namespace
