/*
 * Feeds argument lists to parse_command_line and compares what comes back. Accepted lines must be
 * usable and yield the expected options wherever these stand among the two documents, while
 * refused lines must be unusable and carry the exact problem text. A last check reads the two
 * numbers of a valid shard.
 */
#include "laminor/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OptionsTest, CommandLinesAreReadWhereverTheOptionsStand) {
  struct Case {
    std::vector<std::string> arguments;
    std::string definition;
    // 0 is the value expected when no job count is given; it cannot be confused with a request,
    // since an explicit 0 is refused below.
    unsigned jobs;
    bool keep_going;
    std::vector<std::string> only;
    // The default lets rows that do not test this option leave the field out.
    bool null_terminated = false;
  };
  const Case kCases[] = {
      {{"d.xml", "l.xml"}, "d.xml", 0, false, {}},
      {{"-j", "3", "d.xml", "l.xml"}, "d.xml", 3, false, {}},
      {{"d.xml", "-j3", "l.xml"}, "d.xml", 3, false, {}},
      {{"d.xml", "l.xml", "--jobs=5", "-k"}, "d.xml", 5, true, {}},
      {{"--jobs", "2", "d.xml", "l.xml"}, "d.xml", 2, false, {}},
      {{"--only=a*", "d.xml", "--only", "b", "l.xml"}, "d.xml", 0, false, {"a*", "b"}},
      {{"--", "-d.xml", "l.xml"}, "-d.xml", 0, false, {}},  // "--" ends the options
      {{"--list", "-0", "d.xml", "l.xml"}, "d.xml", 0, false, {}, true},
      {{"d.xml", "--null", "l.xml", "--list"}, "d.xml", 0, false, {}, true},
  };
  for (const Case& c : kCases) {
    const ParsedCommandLine parsed = parse_command_line(c.arguments);
    // Ends the whole test at the first refused line, showing its problem, because the options
    // compared below mean something only after a successful parse.
    ASSERT_TRUE(parsed.usable) << parsed.problem;
    EXPECT_EQ(parsed.options.documents.at(0), c.definition);
    EXPECT_EQ(parsed.options.jobs, c.jobs);
    EXPECT_EQ(parsed.options.keep_going, c.keep_going);
    EXPECT_EQ(parsed.options.only, c.only);
    EXPECT_EQ(parsed.options.null_terminated, c.null_terminated);
  }

  struct Refusal {
    std::vector<std::string> arguments;
    std::string problem;  // empty for a wrong number of documents
  };
  // A value given as its own argument is reported under the option alone, as in "-j:", while a
  // joined one is quoted whole, as in "--jobs=x:".
  const Refusal kRefusals[] = {
      {{"d.xml"}, ""},                    // one document
      {{"d.xml", "l.xml", "x.xml"}, ""},  // three
      {{"-d.xml", "l.xml"}, "unknown option -d.xml"},
      {{"--bogus", "d.xml", "l.xml"}, "unknown option --bogus"},
      {{"-j", "0", "d.xml", "l.xml"}, "-j: the number of jobs must be from 1 to 1024"},
      {{"--jobs=x", "d.xml", "l.xml"}, "--jobs=x: the number of jobs must be from 1 to 1024"},
      {{"d.xml", "l.xml", "-j"}, "-j needs a value (N)"},
      {{"--keep-going=1", "d.xml", "l.xml"}, "--keep-going=1: the option takes no value"},
      {{"-kq", "d.xml", "l.xml"}, "unknown option -kq"},  // flags are not bundled
      {{"--shard=0/2", "d.xml", "l.xml"}, "--shard=0/2: the shard must be K/N with 1 <= K <= N"},
      {{"--shard=3/2", "d.xml", "l.xml"}, "--shard=3/2: the shard must be K/N with 1 <= K <= N"},
      {{"--format=gif", "d.xml", "l.xml"}, "--format=gif: the format must be bmp or png"},
      {{"--cache-size=0", "d.xml", "l.xml"},
       "--cache-size=0: the cache size must be a number of MiB from 1 to 1073741824"},
  };
  for (const Refusal& c : kRefusals) {
    const ParsedCommandLine parsed = parse_command_line(c.arguments);
    EXPECT_FALSE(parsed.usable) << c.problem;
    EXPECT_EQ(parsed.problem, c.problem);
  }
  // Both numbers are kept as written: 2/3 gives shard 2 of 3, counted from 1, not an index of 1.
  const ParsedCommandLine shard = parse_command_line({"--shard=2/3", "d", "l"});
  EXPECT_EQ(shard.options.shard, 2u);
  EXPECT_EQ(shard.options.shards, 3u);
}

}  // namespace
