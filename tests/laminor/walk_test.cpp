#include "laminor/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "laminor/output_format.h"
#include "xml/xml_document.h"

namespace {

// What the walk handed over for one part.
struct Combination {
  std::string output_name;
  std::string part_source;
  std::vector<std::string> defaults;

  bool operator==(const Combination&) const = default;
};

void PrintTo(const Combination& c, std::ostream* out) {
  *out << "{" << testing::PrintToString(c.output_name) << ", "
       << testing::PrintToString(c.part_source) << ", " << testing::PrintToString(c.defaults)
       << "}";
}

// Walks the definition document at `path` with a composer that records what it is handed.
std::vector<Combination> walk(const std::string& path) {
  XmlDocument definition(path);
  std::vector<Combination> seen;
  walk_combinations(definition, [&](const WalkedCombination& walked) {
    EXPECT_EQ(walked.parts.size(), 1u);
    seen.push_back(
        {output_name(walked, OutputFormat::bmp), walked.parts.at(0).source, walked.defaults});
    return true;
  });
  return seen;
}

// Walks a definition document given as UTF-8 text.
std::vector<Combination> walk_text(const std::string& xml) {
  char pattern[] = "/tmp/walk_test_XXXXXX";
  int fd = mkstemp(pattern);
  close(fd);
  std::ofstream(pattern, std::ios::binary) << xml;
  std::vector<Combination> seen = walk(pattern);
  unlink(pattern);
  return seen;
}

TEST(WalkTest, TwoCharactersOfTwoSizesInNestingOrder) {
  CodePageGuard guard(CodePage::cp932);
  std::string character_template = R"(
  <meta class="人物" id="C">
    <meta class="サイズ" id="S1"><meta class="ポーズ" id="1"><meta class="服装" id="u">
      <meta class="髪型" id="h"><meta class="g"><meta id="p" src="C1.png"/></meta></meta>
    </meta></meta></meta>
    <meta class="サイズ" id="S2"><meta class="ポーズ" id="1"><meta class="服装" id="u">
      <meta class="髪型" id="h"><meta class="g"><meta id="p" src="C2.png"/></meta></meta>
    </meta></meta></meta>
  </meta>)";
  auto character = [&](const std::string& id) {
    std::string text = character_template;
    for (size_t at; (at = text.find("\"C")) != std::string::npos;)
      text.replace(at + 1, 1, id);
    return text;
  };
  std::vector<Combination> seen =
      walk_text("<define>" + character("A") + character("B") + "</define>");
  std::vector<Combination> expected = {
      {"merged/A+S1+1+u+h+g+p.bmp", "A1.png", {}},
      {"merged/A+S2+1+u+h+g+p.bmp", "A2.png", {}},
      {"merged/B+S1+1+u+h+g+p.bmp", "B1.png", {}},
      {"merged/B+S2+1+u+h+g+p.bmp", "B2.png", {}},
  };
  EXPECT_EQ(seen, expected);
}

TEST(WalkTest, DefaultListsGroupsAndUnreachedLevels) {
  CodePageGuard guard(CodePage::cp932);
  std::vector<Combination> seen = walk_text(R"(<define>
  <meta class="人物" id="A"><meta class="サイズ" id="L">
    <meta class="ポーズ" id="1">
      <meta default="none"><meta id="other" src="never.png"/></meta>
      <meta default="x">
        <meta id="x" src="x1.png"/><meta id="y" src="y.png"/><meta id="x" src="x2.png"/>
      </meta>
      <meta default="e"><meta id="e" src=""/><meta id="e"/></meta>
      <meta default="d"><meta id="d" src="x1.png"/></meta>
      <meta id="stray" src="stray.png"/>
      <meta class="髪型" id="direct"><meta class="g"><meta id="9" src="9.png"/></meta></meta>
      <meta class="服装" id="u">
        <meta class="髪型" id="h">
          <meta><meta id="3" src="3.png"/><meta id="4"/></meta>
          <meta class="other"><meta src="5.png"/></meta>
          <meta class="empty"/>
        </meta>
        <meta class="髪型" id="bare"/>
      </meta>
      <meta class="服装" id="v"/>
    </meta>
    <meta class="ポーズ" id="2">
      <meta class="服装" id="u"><meta class="髪型" id="h">
        <meta class="g"><meta id="1" src="1.png"/></meta>
      </meta></meta>
    </meta>
    <meta class="ポーズ" id="3"><meta default="a"><meta id="a" src="a.png"/></meta></meta>
  </meta></meta>
</define>)");
  // No match, several matches, empty and missing src, the same src twice; the stray element
  // and the hairstyle directly under the pose are never reached; a group without class gives
  // an empty sixth field, a part without id an empty seventh; a pose without outfits writes
  // nothing.
  const std::vector<std::string> pose1_defaults = {"x1.png", "x2.png", "x1.png"};
  std::vector<Combination> expected = {
      {"merged/A+L+1+u+h++3.bmp", "3.png", pose1_defaults},
      {"merged/A+L+1+u+h++4.bmp", "", pose1_defaults},
      {"merged/A+L+1+u+h+other+.bmp", "5.png", pose1_defaults},
      {"merged/A+L+2+u+h+g+1.bmp", "1.png", {}},
  };
  EXPECT_EQ(seen, expected);
}

// The same document in UTF-8, UTF-16 and Shift_JIS gives the same combinations, whose values
// come out in the narrow code page in force.
TEST(WalkTest, EveryEncodingGivesTheSameCombinationsInBothCodePages) {
  struct Mode {
    CodePage page;
    std::vector<Combination> expected;
  };
  const Mode modes[] = {
      {CodePage::cp932,
       {// 花子, 制服, 表情 (whose second byte is a backslash), 笑顔; é is not in CP932.
        {"merged/\x89\xD4\x8E\x71+L+1+\x90\xA7\x95\x9E+h+\x95\x5C\x8F\xEE+3.bmp",
         "part/3.png",
         {"face/\x8F\xCE\x8A\xE7.png"}},
        {"merged/\x89\xD4\x8E\x71+L+1+\x90\xA7\x95\x9E+h+\x95\x5C\x8F\xEE+caf?.bmp",
         "part/caf?.png",
         {"face/\x8F\xCE\x8A\xE7.png"}}}},
      {CodePage::utf8,
       {{"merged/花子+L+1+制服+h+表情+3.bmp", "part/3.png", {"face/笑顔.png"}},
        {"merged/花子+L+1+制服+h+表情+caf\xC3\xA9.bmp",
         "part/caf\xC3\xA9.png",
         {"face/笑顔.png"}}}},
  };
  for (const char* file : {"define_utf8.xml", "define_utf16.xml", "define_sjis.xml"}) {
    for (const Mode& mode : modes) {
      CodePageGuard guard(mode.page);
      EXPECT_EQ(walk(std::string(TEST_DATA_DIR) + "/xml/" + file), mode.expected) << file;
    }
  }
}

}  // namespace
