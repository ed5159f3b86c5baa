#include "laminor/documents/output_key.h"

#include <gtest/gtest.h>

#include <string>

#include "common/code_page_guard.h"

namespace {

struct KeyCase {
  CodePage page;
  std::string name;
  std::string key;
};

TEST(OutputKeyTest, NamesThatReachOneFileHaveOneKey) {
  const KeyCase cases[] = {
      {CodePage::utf8, "merged/a+b.bmp", "merged/a+b.bmp"},       // A plain name as it is.
      {CodePage::utf8, "merged/d/p.bmp", "merged/d/p.bmp"},       // A subfolder.
      {CodePage::utf8, "merged/d\\p.bmp", "merged/d/p.bmp"},      // A backslash separates.
      {CodePage::utf8, "merged//d///p.bmp", "merged/d/p.bmp"},    // Doubled separators.
      {CodePage::utf8, "merged/./d/./p.bmp", "merged/d/p.bmp"},   // "." components.
      {CodePage::utf8, "merged/d/", "merged/d"},                  // A final separator.
      {CodePage::utf8, "merged/x/../d/p.bmp", "merged/d/p.bmp"},  // ".." takes one back.
      {CodePage::utf8, "merged/x\\y\\..\\..\\p.bmp", "merged/p.bmp"},
      {CodePage::utf8, "merged/../p.bmp", "p.bmp"},        // Climbs out of merged/.
      {CodePage::utf8, "merged/../../p.bmp", "../p.bmp"},  // Nothing left to take.
      {CodePage::utf8, "../../p.bmp", "../../p.bmp"},
      {CodePage::utf8, "/abs//p.bmp", "/abs/p.bmp"},             // Absolute stays absolute.
      {CodePage::utf8, "merged/.../p.bmp", "merged/.../p.bmp"},  // "..." is a name.
      {CodePage::utf8, "merged/A.bmp", "merged/A.bmp"},          // Letter case counts.
      {CodePage::utf8, "merged/a.bmp", "merged/a.bmp"},
      {CodePage::utf8, "merged/+++.bmp", "merged/+++.bmp"},  // Empty fields stay.
      {CodePage::utf8, "merged/", "merged"},                 // The folder itself.
      {CodePage::utf8, "", ""},
      // U+8868 in UTF-8 (E8 A1 A8): no byte of it is a separator.
      {CodePage::utf8, "merged/\xE8\xA1\xA8.bmp", "merged/\xE8\xA1\xA8.bmp"},
      // In CP932 the second byte 0x5C of a double-byte character (0x95 0x5C) is no separator.
      {CodePage::cp932, "merged/\x95\x5C.bmp", "merged/\x95\x5C.bmp"},
      {CodePage::cp932, "merged/\x95\x5C\\p.bmp", "merged/\x95\x5C/p.bmp"},
      {CodePage::cp932, "merged/\x95\x5C\\..\\p.bmp", "merged/p.bmp"},
      // In UTF-8 the same bytes are a byte 0x95 and a separator.
      {CodePage::utf8, "merged/\x95\x5C.bmp", "merged/\x95/.bmp"},
  };
  for (const KeyCase& row : cases) {
    CodePageGuard guard(row.page);
    EXPECT_EQ(output_key(row.name), row.key) << row.name;
  }
}

TEST(OutputKeyTest, LinksAreNotResolved) {
  // A folder name that might be a link gives a key of its own: nothing on disk is read.
  EXPECT_NE(output_key("merged/link/p.bmp"), output_key("merged/target/p.bmp"));
  EXPECT_EQ(output_key("merged/link/../p.bmp"), "merged/p.bmp");
}

TEST(OutputKeyTest, Fnv1aIsTheStandardHash) {
  // The published FNV-1a 64 test values.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8u);
}

}  // namespace
