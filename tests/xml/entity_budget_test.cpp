#include "xml/entity_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/code_page.h"
#include "xml/xml_test_support.h"

namespace {

// Loads `path` in a child process and reports, after the parse report, the processor time and
// the growth of the resident memory that the load took: "<microseconds> <KiB>".
ChildOutcome load_and_measure_in_child(const std::string& path) {
  static rusage before;
  return run_in_child([&] {
    set_code_page(CodePage::cp932);
    getrusage(RUSAGE_SELF, &before);
    atexit([] {
      rusage after;
      getrusage(RUSAGE_SELF, &after);
      auto microseconds = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
      };
      fprintf(stderr, "\n%ld %ld", microseconds(after) - microseconds(before),
              after.ru_maxrss - before.ru_maxrss);
    });
    XmlDocument document(path);
  });
}

// Entities that would expand to gigabytes end the load as parse failures, within a second and
// 64 MiB.
TEST(EntityBudgetTest, EntityBombsAreRefusedQuickly) {
  TempDir dir;
  // Nested entities: each level ten times the one below, 3 * 10^9 bytes in all.
  std::string nested = "<!DOCTYPE root [\n<!ENTITY l0 \"lol\">\n";
  for (int level = 1; level <= 9; ++level) {
    nested += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      nested += "&l" + std::to_string(level - 1) + ";";
    nested += "\">\n";
  }
  nested += "]>\n";
  // One 5000-byte entity referenced many times.
  const std::string flat = "<!DOCTYPE root [<!ENTITY big \"" + std::string(5000, 'x') + "\">]>\n";
  auto references = [](const std::string& reference, int times) {
    std::string result;
    for (int i = 0; i < times; ++i)
      result += reference;
    return result;
  };
  // A 10000-byte entity made of ten references to a 1000-byte one.
  const std::string two_level = "<!DOCTYPE root [<!ENTITY k \"" + std::string(1000, 'k') +
                                "\"><!ENTITY ten \"" + references("&k;", 10) + "\">]>\n";
  std::string attributes;  // 400 attributes of 5 MB each
  for (int i = 0; i < 200; ++i)
    attributes +=
        "<e a=\"" + references("&big;", 1000) + "\" b=\"" + references("&big;", 1000) + "\"/>";
  const std::string expansion_refused =
      "The document's entity references stand for more than 4194304 bytes of text";
  // The parser joins each reference's text to the text before it by copying that again.
  const std::string joining_refused =
      "Joining the text of the document's entity references copies more than 16777216 bytes";
  const std::string one_byte = "<!DOCTYPE root [<!ENTITY a \"a\">]>\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason_start;  // after "Cannot parse <path>: "
  };
  const Case cases[] = {
      {"nested, in an attribute", nested + "<root><e id=\"&l9;\"/></root>", ""},
      {"nested, in content", nested + "<root>&l9;</root>", ""},
      {"200 MB in one run of text", flat + "<root>" + references("&big;", 40000) + "</root>",
       joining_refused},
      {"200 MB in elements", flat + "<root>" + references("<e>&big;</e>", 40000) + "</root>",
       expansion_refused},
      {"one byte 400000 times in one run of text",
       one_byte + "<root>" + references("&a;", 400000) + "</root>", joining_refused},
      {"200 MB in one attribute", flat + "<root id=\"" + references("&big;", 40000) + "\"/>",
       expansion_refused},
      {"2 GB in many attributes", flat + "<root>" + attributes + "</root>", expansion_refused},
      {"200 MB through a nested entity in content",
       two_level + "<root>" + references("<a>&ten;</a>", 20000) + "</root>", expansion_refused},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("bomb.xml", c.bytes);
    ChildOutcome outcome = load_and_measure_in_child(path);
    EXPECT_EQ(outcome.status, 255) << c.what;
    EXPECT_EQ(outcome.errors.rfind("Cannot parse " + path + ": " + c.reason_start, 0), 0u)
        << c.what << ": " << outcome.errors.substr(0, 300);
    long microseconds = -1;
    long kibibytes = -1;
    size_t last_line = outcome.errors.rfind('\n');
    ASSERT_NE(last_line, std::string::npos) << c.what;
    ASSERT_EQ(sscanf(outcome.errors.c_str() + last_line, "%ld %ld", &microseconds, &kibibytes), 2)
        << c.what;
    EXPECT_LT(microseconds, 1000000) << c.what;
    EXPECT_LT(kibibytes, 64 * 1024) << c.what;
  }
}

}  // namespace
