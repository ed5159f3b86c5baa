#include "laminor/run/written_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options that the table marks as changing written bytes are in the line; the others (jobs,
// gallery, update, selection, the manifest, the canvas memory, the code page) are not.
TEST(WrittenOptionsTest, OnlyOptionsThatChangeWrittenBytesCount) {
  const struct {
    std::vector<std::string> arguments;
    const char* line;
  } kCases[] = {
      {{}, "straight-alpha=no format=bmp png-level=- trim=no canvas=own"},
      {{"--code-page=cp932"}, "straight-alpha=no format=bmp png-level=- trim=no canvas=own"},
      {{"--format=png", "--straight-alpha"},
       "straight-alpha=yes format=png png-level=fast trim=no canvas=own"},
      {{"--canvas=pose"}, "straight-alpha=no format=bmp png-level=- trim=no canvas=pose"},
      {{"--format=png", "--png-level=small", "--trim"},
       "straight-alpha=no format=png png-level=small trim=yes canvas=own"},
      // The PNG level does not change BMP files.
      {{"--png-level=small", "--manifest", "--canvas-memory=64", "--atlas"},
       "straight-alpha=no format=bmp png-level=- trim=no canvas=own"},
      {{"-j", "3", "--gallery", "-u", "--only=*", "--shard=1/2", "-k", "-q"},
       "straight-alpha=no format=bmp png-level=- trim=no canvas=own"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"d.xml", "l.xml"});
    const ParsedCommandLine command_line = parse_command_line(arguments);
    ASSERT_TRUE(command_line.usable) << command_line.problem;
    EXPECT_EQ(written_options(command_line.options), c.line);
  }
}

}  // namespace
