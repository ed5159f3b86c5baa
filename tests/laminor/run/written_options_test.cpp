#include "laminor/run/written_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"

namespace {

// The options that change written bytes are in the line, with the code page in force; the
// others (jobs, gallery, update, selection, the manifest, the canvas memory) are not.
TEST(WrittenOptionsTest, OnlyOptionsThatChangeWrittenBytesCount) {
  const struct {
    std::vector<std::string> arguments;
    CodePage code_page;
    const char* line;
  } kCases[] = {
      {{},
       CodePage::cp932,
       "format=bmp straight-alpha=no code-page=cp932 png-level=- trim=no canvas=own"},
      {{},
       CodePage::utf8,
       "format=bmp straight-alpha=no code-page=utf-8 png-level=- trim=no canvas=own"},
      {{"--format=png", "--straight-alpha"},
       CodePage::cp932,
       "format=png straight-alpha=yes code-page=cp932 png-level=fast trim=no canvas=own"},
      {{"--canvas=pose"},
       CodePage::utf8,
       "format=bmp straight-alpha=no code-page=utf-8 png-level=- trim=no canvas=pose"},
      {{"--format=png", "--png-level=small", "--trim"},
       CodePage::utf8,
       "format=png straight-alpha=no code-page=utf-8 png-level=small trim=yes canvas=own"},
      // The PNG level does not change BMP files.
      {{"--png-level=small", "--manifest", "--canvas-memory=64", "--atlas"},
       CodePage::utf8,
       "format=bmp straight-alpha=no code-page=utf-8 png-level=- trim=no canvas=own"},
      {{"-j", "3", "--gallery", "-u", "--only=*", "--shard=1/2", "-k", "-q"},
       CodePage::utf8,
       "format=bmp straight-alpha=no code-page=utf-8 png-level=- trim=no canvas=own"},
  };
  for (const auto& c : kCases) {
    CodePageGuard guard(c.code_page);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"d.xml", "l.xml"});
    const ParsedCommandLine command_line = parse_command_line(arguments);
    ASSERT_TRUE(command_line.usable) << command_line.problem;
    EXPECT_EQ(written_options(command_line.options), c.line);
  }
}

}  // namespace
