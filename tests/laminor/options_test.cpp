#include "laminor/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process_runner.h"

namespace {

TEST(OptionsTest, CommandLinesAreReadWhereverTheOptionsStand) {
  struct Case {
    std::vector<std::string> arguments;
    bool usable;
    std::string problem;      // when not usable
    std::string definition;   // when usable
    unsigned jobs;
    bool keep_going;
    std::vector<std::string> only;
  };
  const Case kCases[] = {
      {{"d.xml", "l.xml"}, true, "", "d.xml", 0, false, {}},
      {{"-j", "3", "d.xml", "l.xml"}, true, "", "d.xml", 3, false, {}},
      {{"d.xml", "-j3", "l.xml"}, true, "", "d.xml", 3, false, {}},
      {{"d.xml", "l.xml", "--jobs=5", "-k"}, true, "", "d.xml", 5, true, {}},
      {{"--jobs", "2", "d.xml", "l.xml"}, true, "", "d.xml", 2, false, {}},
      {{"--only=a*", "d.xml", "--only", "b", "l.xml"}, true, "", "d.xml", 0, false, {"a*", "b"}},
      {{"--", "-d.xml", "l.xml"}, true, "", "-d.xml", 0, false, {}},  // "--" ends the options
      {{"d.xml"}, false, "", "", 0, false, {}},                      // one document
      {{"d.xml", "l.xml", "x.xml"}, false, "", "", 0, false, {}},    // three
      {{"-d.xml", "l.xml"}, false, "unknown option -d.xml", "", 0, false, {}},
      {{"--bogus", "d.xml", "l.xml"}, false, "unknown option --bogus", "", 0, false, {}},
      {{"-j", "0", "d.xml", "l.xml"}, false, "-j: the number of jobs must be from 1 to 1024"},
      {{"--jobs=x", "d.xml", "l.xml"}, false, "--jobs=x: the number of jobs must be from 1 to 1024"},
      {{"d.xml", "l.xml", "-j"}, false, "-j needs a value (N)"},
      {{"--keep-going=1", "d.xml", "l.xml"}, false, "--keep-going=1: the option takes no value"},
      {{"-kq", "d.xml", "l.xml"}, false, "unknown option -kq"},  // flags are not bundled
      {{"--shard=0/2", "d.xml", "l.xml"}, false, "--shard=0/2: the shard must be K/N with 1 <= K <= N"},
      {{"--shard=3/2", "d.xml", "l.xml"}, false, "--shard=3/2: the shard must be K/N with 1 <= K <= N"},
      {{"--format=gif", "d.xml", "l.xml"}, false, "--format=gif: the format must be bmp or png"},
      {{"--cache-size=0", "d.xml", "l.xml"}, false,
       "--cache-size=0: the cache size must be a number of MiB from 1 to 1073741824"},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& argument : c.arguments)
      line += argument + " ";
    SCOPED_TRACE(line);
    const ParsedCommandLine parsed = parse_command_line(c.arguments);
    ASSERT_EQ(parsed.usable, c.usable);
    if (!c.usable) {
      EXPECT_EQ(parsed.problem, c.problem);
      continue;
    }
    EXPECT_EQ(parsed.options.documents.at(0), c.definition);
    EXPECT_EQ(parsed.options.jobs, c.jobs);
    EXPECT_EQ(parsed.options.keep_going, c.keep_going);
    EXPECT_EQ(parsed.options.only, c.only);
  }
  const ParsedCommandLine shard = parse_command_line({"--shard=2/3", "d", "l"});
  EXPECT_EQ(shard.options.shard, 2u);
  EXPECT_EQ(shard.options.shards, 3u);
}

TEST(OptionsTest, WhatThePeopleAtATerminalSee) {
  const std::string usage =
      "laminor: composites layered character artwork into one BMP picture per combination in "
      "merged/\nusage: " LAMINOR_PATH " <bs_define.xml> <bs_layer_files.xml>\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out_start, err;
  };
  const Case kCases[] = {
      {{"--version"}, 0, "laminor 1.0.0\n", ""},
      {{"--help"}, 0, "usage: " LAMINOR_PATH " [OPTION]... <bs_define.xml> <bs_layer_files.xml>\n", ""},
      {{"-h", "anything"}, 0, "usage: ", ""},
      {{}, 255, "", usage},
      {{"--frobnicate", "d.xml", "l.xml"}, 255, "", usage + LAMINOR_PATH ": unknown option --frobnicate\n"},
  };
  for (const Case& c : kCases) {
    const ProcessResult run = run_process(LAMINOR_PATH, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
  // The help names every option.
  const std::string help = run_process(LAMINOR_PATH, {"--help"}).out;
  for (const char* option : {"--jobs", "--cache-size", "--quiet", "--progress", "--keep-going",
                             "--update", "--only", "--list", "--shard", "--straight-alpha",
                             "--format", "--gallery", "--version"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
