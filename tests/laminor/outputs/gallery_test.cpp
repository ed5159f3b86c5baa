#include "laminor/outputs/gallery.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"

namespace {

TEST(GalleryTest, HtmlEscape) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"A&B", "A&amp;B"},
      {"<tail>", "&lt;tail&gt;"},
      {"\"quoted\" it's", "&quot;quoted&quot; it&#39;s"},
      {"&amp;", "&amp;amp;"},  // a reference in a name is text, not a reference
      {"#1 100% a?b", "#1 100% a?b"},
      {"制服&ポニー", "制服&amp;ポニー"},  // UTF-8 bytes pass unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_escape(c.text), c.escaped) << c.text;
}

// Links carry the file name's own bytes: every byte but unreserved ASCII and "/" is
// percent-encoded, so that "%", "#", "?" and "+" reach the file system as themselves.
TEST(GalleryTest, UrlPathEncodesTheNamesOwnBytes) {
  {
    CodePageGuard utf8(CodePage::utf8);
    const struct {
      const char* name;
      const char* url;
    } cases[] = {
        {"a+b+c.png", "a%2Bb%2Bc.png"},
        {"Az09-._~", "Az09-._~"},
        {"thumbnails/x y.png", "thumbnails/x%20y.png"},
        {"100%#1?&=\"'<>.png", "100%25%231%3F%26%3D%22%27%3C%3E.png"},
        {"part%20x", "part%2520x"},         // an escape in a name is text
        {"sub\\name.png", "sub/name.png"},  // a backslash separator is a slash
        {"制服", "%E5%88%B6%E6%9C%8D"},     // UTF-8 bytes
        {"ソ\\a", "%E3%82%BD/a"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(url_path(c.name), c.url) << c.name;
  }
  CodePageGuard cp932(CodePage::cp932);
  // "ソ" is 0x83 0x5C in CP932: its second byte is no separator; the one after it is.
  EXPECT_EQ(url_path("\x83\x5C\\a"), "%83%5C/a");
  EXPECT_EQ(url_path("\x90\xA7\x95\x9E.png"), "%90%A7%95%9E.png");  // "制服"
}

// The FNV-1a 64 hash of `text` in 16 lower-case hex digits, computed here byte by byte from
// the published offset basis and prime.
std::string hash_hex(const std::string& text) {
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char byte : text)
    hash = (hash ^ byte) * 1099511628211ull;
  char digits[17];
  snprintf(digits, sizeof digits, "%016llx", hash);
  return digits;
}

TEST(GalleryTest, ThumbnailName) {
  {
    CodePageGuard utf8(CodePage::utf8);
    const struct {
      const char* picture;
      const char* thumbnail;
    } cases[] = {
        {"a+b+c+d+e+f+g.bmp", "thumbnails/a+b+c+d+e+f+g.png"},
        {"a+b+c+d+e+f+g.png", "thumbnails/a+b+c+d+e+f+g.png"},
        {"a+b.v2+c.bmp", "thumbnails/a+b.v2+c.png"},  // only the extension goes
        {"a+sub/p.bmp", "thumbnails/a+sub%2Fp.png"},  // one component, no folder
        {"a+sub.d/p", "thumbnails/a+sub.d%2Fp.png"},  // a dot before the last component
        {"a+sub\\p.bmp", "thumbnails/a+sub%5Cp.png"},
        {"100%2F.bmp", "thumbnails/100%252F.png"},    // kept apart from "100/.bmp"
        {"x/../y.bmp", "thumbnails/x%2F..%2Fy.png"},  // nothing climbs
        {"ソ.bmp", "thumbnails/ソ.png"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(thumbnail_name(c.picture), c.thumbnail) << c.picture;
  }
  CodePageGuard cp932(CodePage::cp932);
  // "ソ\表" in CP932: the trail bytes 0x5C stay, the backslash between them is a separator.
  EXPECT_EQ(thumbnail_name("\x83\x5C\\\x95\x5C.bmp"), "thumbnails/\x83\x5C%5C\x95\x5C.png");
}

// A thumbnail's name is one file name, so at most 255 bytes: a longer one is cut at a
// character boundary and ends in "~" and the FNV-1a 64 hash of the whole picture name.
TEST(GalleryTest, LongThumbnailNamesAreCutAndHashed) {
  CodePageGuard cp932(CodePage::cp932);
  // 90 "%" become 270 bytes "%25": cut to 255 - 4 (".png") - 17 ("~" and 16 digits) = 234.
  const std::string percents = "A+L+1+u+h+g+" + std::string(90, '%') + ".bmp";
  std::string kept = "A+L+1+u+h+g+";
  while (kept.size() + 3 <= 234)
    kept += "%25";
  kept += std::string("%25").substr(0, 234 - kept.size());
  const std::string thumbnail = thumbnail_name(percents);
  EXPECT_EQ(thumbnail, "thumbnails/" + kept + "~" + hash_hex(percents) + ".png");
  EXPECT_EQ(thumbnail.size() - std::string("thumbnails/").size(), 255u);
  // 200 double-byte characters (0x95 0x5C): cut after a whole character, at 234 bytes.
  std::string wide;
  for (int i = 0; i < 200; ++i)
    wide += "\x95\x5C";
  const std::string name = thumbnail_name(wide + ".bmp");
  EXPECT_EQ(name, "thumbnails/" + wide.substr(0, 234) + "~" + hash_hex(wide + ".bmp") + ".png");
  // One byte less to keep, and the cut goes before the character that would be split.
  const std::string odd = "x" + wide + ".bmp";
  EXPECT_EQ(thumbnail_name(odd),
            "thumbnails/x" + wide.substr(0, 232) + "~" + hash_hex(odd) + ".png");
  // Names that share their first 234 bytes stay apart; a short name is not touched.
  EXPECT_NE(thumbnail_name(percents), thumbnail_name(percents + "x.bmp"));
  EXPECT_EQ(thumbnail_name(std::string(251, 'a') + ".bmp"),
            "thumbnails/" + std::string(251, 'a') + ".png");
  EXPECT_NE(thumbnail_name(std::string(252, 'a') + ".bmp").find('~'), std::string::npos);
}

// Groups follow the order in which character, size and pose first appear; labels and the
// name shown are UTF-8 (from CP932 here), escaped; links are the names' own bytes.
TEST(GalleryTest, PageGroupsEntriesAndConvertsLabels) {
  CodePageGuard cp932(CodePage::cp932);
  auto entry = [](const char* character, const char* pose, const char* part) {
    GalleryEntry e{character, "L", pose, "o", "h", "g", part, "", "", ""};
    e.picture = std::string(character) + "+L+" + pose + "+o+h+g+" + part + ".png";
    e.thumbnail = thumbnail_name(e.picture);
    return e;
  };
  const std::vector<GalleryEntry> entries = {
      entry("\x89\xd4", "stand", "1"),  // "花" in CP932
      entry("\x89\xd4", "wave", "A&B"), entry("sora", "stand", "3"),
      entry("\x89\xd4", "stand", "<4>"),  // back to the first group
  };
  const std::string page = gallery_page(entries);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos) << "the page fetches nothing";

  const size_t first = page.find("<h2>花 · L · stand<span class=\"n\">2</span></h2>");
  const size_t second = page.find("<h2>花 · L · wave<span class=\"n\">1</span></h2>");
  const size_t third = page.find("<h2>sora · L · stand<span class=\"n\">1</span></h2>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  const size_t one = page.find("data-name=\"花+L+stand+o+h+g+1\"");
  const size_t four = page.find("data-name=\"花+L+stand+o+h+g+&lt;4&gt;\"");
  EXPECT_LT(first, one);
  EXPECT_LT(one, four);
  EXPECT_LT(four, second);
  EXPECT_NE(page.find("href=\"%89%D4%2BL%2Bstand%2Bo%2Bh%2Bg%2B1.png\""), std::string::npos);
  EXPECT_NE(page.find("src=\"thumbnails/%89%D4%2BL%2Bwave%2Bo%2Bh%2Bg%2BA%26B.png\""),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"part\">g: A&amp;B</span><span class=\"look\">o · h</span>"),
            std::string::npos);
  // Bytes that are not CP932 show as "?".
  EXPECT_NE(gallery_page({entry("\x89", "stand", "x")}).find("data-name=\"?+L+stand"),
            std::string::npos);
}

}  // namespace
