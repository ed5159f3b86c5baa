#include "common/code_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/code_page_guard.h"

namespace {

struct ClassWord {
  const char* utf8;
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
      CodePageGuard guard(CodePage::utf8);
      EXPECT_EQ(utf8_to_narrow(word.utf8, '?'), word.utf8);
      EXPECT_EQ(narrow_to_utf8(word.utf8, '?'), word.utf8);
      EXPECT_EQ(utf16_to_narrow(narrow_to_utf16(word.utf8, '?'), '?'), word.utf8);
    }
  }
}

TEST(CodePageTest, CharactersWithoutExactCounterpartBecomeTheReplacement) {
  CodePageGuard guard(CodePage::cp932);
  // U+00A5 (yen sign) must never turn into 0x5C, a path separator; U+203E never into '~'.
  EXPECT_EQ(utf8_to_narrow("a\xC2\xA5"
                           "b",
                           '?'),
            "a?b");
  EXPECT_EQ(utf8_to_narrow("\xE2\x80\xBE", '+'), "+");
  // U+00E9 and an emoji outside the BMP have no CP932 form.
  EXPECT_EQ(utf16_to_narrow(u"x\u00E9y", '+'), "x+y");
  EXPECT_EQ(utf16_to_narrow(u"\U0001F600", '+'), "+");
  // Unpaired surrogates and invalid UTF-8 are replaced too.
  EXPECT_EQ(utf16_to_narrow(std::u16string(1, char16_t{0xD800}) + u"a", '+'), "+a");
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
  EXPECT_EQ(utf8_to_narrow("a\x95z", '?'), "a?z");
}

TEST(CodePageTest, LeadBytesFollowTheCodePage) {
  {
    CodePageGuard guard(CodePage::cp932);
    for (int byte : {0x81, 0x9F, 0xE0, 0xEF})
      EXPECT_TRUE(is_lead_byte(byte)) << byte;
    for (int byte : {0x80, 0xA0, 0xDF, 0xF0, 0xFC, 0x5C})
      EXPECT_FALSE(is_lead_byte(byte)) << byte;
  }
  CodePageGuard guard(CodePage::utf8);
  for (int byte = 0; byte < 256; ++byte)
    EXPECT_FALSE(is_lead_byte(byte)) << byte;
}

TEST(CodePageTest, ModeFollowsTheLocaleCharacterSet) {
  CodePageGuard guard(code_page());
  setenv("LC_ALL", "C.UTF-8", 1);
  select_code_page_from_locale();
  EXPECT_EQ(code_page(), CodePage::utf8);
  setenv("LC_ALL", "C", 1);
  select_code_page_from_locale();
  EXPECT_EQ(code_page(), CodePage::cp932);
  unsetenv("LC_ALL");
}

}  // namespace
