#include "laminor/documents/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "laminor/documents/output_format.h"
#include "laminor/models/document_model.h"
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

// What the walk handed over for one combination of the layered model.
struct Layered {
  std::string output_name;
  std::vector<std::string> part_sources;
  std::vector<std::string> defaults;

  bool operator==(const Layered&) const = default;
};

void PrintTo(const Layered& c, std::ostream* out) {
  *out << "{" << testing::PrintToString(c.output_name) << ", "
       << testing::PrintToString(c.part_sources) << ", " << testing::PrintToString(c.defaults)
       << "}";
}

// Walks a definition document given as UTF-8 text, recording every part's source; stops after
// `limit` combinations.
std::vector<Layered> walk_layered(const std::string& xml, size_t limit = SIZE_MAX) {
  char pattern[] = "/tmp/walk_test_XXXXXX";
  int fd = mkstemp(pattern);
  close(fd);
  std::ofstream(pattern, std::ios::binary) << xml;
  std::vector<Layered> seen;
  {
    XmlDocument definition(pattern);
    walk_combinations(definition, [&](const WalkedCombination& walked) {
      EXPECT_EQ(walked.model, &layered_model());
      std::vector<std::string> sources;
      for (const PartChoice& part : walked.parts)
        sources.push_back(part.source);
      seen.push_back({output_name(walked, OutputFormat::bmp), sources, walked.defaults});
      return seen.size() < limit;
    });
  }
  unlink(pattern);
  return seen;
}

// One character with a default at every level (two under the hairstyle, one matching nothing),
// and two hairstyles: one with an empty group between two groups of parts, one whose only
// children are a default and an empty group.
constexpr char kLayeredDocument[] = R"(<define model="layered">
  <meta class="人物" id="A">
    <meta default="c"><meta id="c" src="character.png"/><meta id="x" src="never.png"/></meta>
    <meta class="サイズ" id="L">
      <meta default="s"><meta id="s" src="size.png"/></meta>
      <meta class="ポーズ" id="1">
        <meta default="p"><meta id="p" src="pose1.png"/></meta>
        <meta default="q"><meta id="q" src="pose2.png"/></meta>
        <meta class="服装" id="u">
          <meta default="o"><meta id="o" src="outfit.png"/></meta>
          <meta class="髪型" id="h">
            <meta default="back"><meta id="back" src="hair_back.png"/></meta>
            <meta class="eyes"><meta id="e1" src="e1.png"/><meta id="e2" src="e2.png"/></meta>
            <meta class="empty"/>
            <meta default="none"><meta id="other" src="never.png"/></meta>
            <meta class="mouth">
              <meta id="m1" src="m1.png"/><meta id="m2" src="m2.png"/><meta id="m3" src="m3.png"/>
            </meta>
            <meta default="front"><meta id="front" src="hair_front.png"/></meta>
          </meta>
          <meta class="髪型" id="bare">
            <meta default="b"><meta id="b" src="bare.png"/></meta>
            <meta class="empty"/>
          </meta>
          <meta class="髪型" id="one">
            <meta class="eyes"><meta id="e1" src="e1.png"/></meta>
          </meta>
        </meta>
      </meta>
    </meta>
  </meta>
</define>)";

TEST(WalkTest, LayeredModelTakesOnePartOfEveryGroupWithTheDefaultsOfEveryLevel) {
  CodePageGuard guard(CodePage::cp932);
  // The defaults from the character inward, each level in document order; the hairstyle's
  // default children are no part groups.
  const std::vector<std::string> outer = {"character.png", "size.png", "pose1.png", "pose2.png",
                                          "outfit.png"};
  std::vector<std::string> h = outer;
  h.insert(h.end(), {"hair_back.png", "hair_front.png"});
  // eyes x mouth, the last group changing fastest; the empty group is left out of the product
  // and of the name; the hairstyle without a part gives nothing; one group gives exactly the
  // designed name.
  const std::vector<Layered> expected = {
      {"merged/A+L+1+u+h+eyes+e1+mouth+m1.bmp", {"e1.png", "m1.png"}, h},
      {"merged/A+L+1+u+h+eyes+e1+mouth+m2.bmp", {"e1.png", "m2.png"}, h},
      {"merged/A+L+1+u+h+eyes+e1+mouth+m3.bmp", {"e1.png", "m3.png"}, h},
      {"merged/A+L+1+u+h+eyes+e2+mouth+m1.bmp", {"e2.png", "m1.png"}, h},
      {"merged/A+L+1+u+h+eyes+e2+mouth+m2.bmp", {"e2.png", "m2.png"}, h},
      {"merged/A+L+1+u+h+eyes+e2+mouth+m3.bmp", {"e2.png", "m3.png"}, h},
      {"merged/A+L+1+u+one+eyes+e1.bmp", {"e1.png"}, outer},
  };
  EXPECT_EQ(walk_layered(kLayeredDocument), expected);
  // The composer ends the walk in the middle of a product.
  EXPECT_EQ(walk_layered(kLayeredDocument, 2),
            std::vector<Layered>(expected.begin(), expected.begin() + 2));
}

// Only the exact value asks for the layered model: any other leaves the document in the
// designed one, where the hairstyle's default children are groups and the outer defaults are
// never read.
TEST(WalkTest, OnlyModelLayeredIsTheLayeredModel) {
  CodePageGuard guard(CodePage::cp932);
  for (const char* value : {"Layered", " layered", "layered ", "", "designed"}) {
    std::string xml = kLayeredDocument;
    xml.replace(xml.find("layered"), 7, value);
    const std::vector<Combination> seen = walk_text(xml);
    ASSERT_EQ(seen.size(), 10u) << value;
    EXPECT_EQ(
        seen[0],
        (Combination{"merged/A+L+1+u+h++back.bmp", "hair_back.png", {"pose1.png", "pose2.png"}}))
        << value;
    EXPECT_EQ(seen[1].output_name, "merged/A+L+1+u+h+eyes+e1.bmp") << value;
  }
}

}  // namespace
