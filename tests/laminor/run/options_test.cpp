/*
 * Feeds argument vectors to parse_command_line and checks the ParsedCommandLine that comes back. A
 * usable result is compared through its options, and a refused one through the exact text of its
 * problem. One test goes through command lines that are read, then refused ones, then single
 * options with their defaults and largest values. The other takes its expectations from the
 * kOutputFormats table and from atlas_format_problem, so the parser and the table have to agree on
 * which formats --atlas accepts.
 */
#include "laminor/run/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OptionsTest, CommandLinesAreReadWhereverTheOptionsStand) {
  struct Case {
    std::vector<std::string> arguments;
    std::string definition;
    unsigned jobs;
    bool keep_going;
    std::vector<std::string> only;
    // The default lets rows that do not ask for null-terminated output leave this field out.
    bool null_terminated = false;
  };
  // A jobs value of 0 here means that no -j was given; 0 typed by the user is refused further
  // down. The rows move the options before, between and after the two documents, and give values
  // both joined ("-j3", "--jobs=5") and as the next argument ("-j", "3").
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
    // This has to stop the test on failure: a refused line may carry no documents, and at(0)
    // throws on an empty vector.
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
  // A message begins with the argument as it was typed. "--jobs=x" is quoted whole, while "-j",
  // "0" gives just "-j:" because the value stood in an argument of its own. Several rows sit just
  // outside a range: shard 0/2 and 3/2, or 1073741825 where 1073741824 is the largest canvas
  // memory.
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
      {{"--check=yes", "d.xml", "l.xml"}, "--check=yes: the option takes no value"},
      {{"--shard=0/2", "d.xml", "l.xml"}, "--shard=0/2: the shard must be K/N with 1 <= K <= N"},
      {{"--shard=3/2", "d.xml", "l.xml"}, "--shard=3/2: the shard must be K/N with 1 <= K <= N"},
      {{"--format=gif", "d.xml", "l.xml"}, "--format=gif: the format must be bmp or png"},
      {{"--png-level=9", "d.xml", "l.xml"}, "--png-level=9: the PNG level must be fast or small"},
      {{"--cache-size=0", "d.xml", "l.xml"},
       "--cache-size=0: the cache size must be a number of MiB from 1 to 1073741824"},
      {{"--merge-manifests=1", "d.xml", "l.xml"},
       "--merge-manifests=1: the number of shards must be from 2 to 1073741824"},
      {{"--manifest=yes", "d.xml", "l.xml"}, "--manifest=yes: the option takes no value"},
      {{"--max-combinations=0", "d.xml", "l.xml"},
       "--max-combinations=0: the most combinations must be a whole number from 1 on"},
      {{"--max-combinations=-5", "d.xml", "l.xml"},
       "--max-combinations=-5: the most combinations must be a whole number from 1 on"},
      {{"--canvas-memory=1073741825", "d.xml", "l.xml"},
       "--canvas-memory=1073741825: the canvas memory must be a number of MiB from 1 to "
       "1073741824"},
  };
  for (const Refusal& c : kRefusals) {
    const ParsedCommandLine parsed = parse_command_line(c.arguments);
    EXPECT_FALSE(parsed.usable) << c.problem;
    // The whole text is compared, so rewording a message in the parser means changing its row here
    // too.
    EXPECT_EQ(parsed.problem, c.problem);
  }
  const ParsedCommandLine memory =
      parse_command_line({"d", "--canvas-memory=300", "l", "--cache-size", "20"});
  EXPECT_EQ(memory.options.canvas_mib, 300u);
  EXPECT_EQ(memory.options.cache_mib, 20u);
  // No --max-combinations was given on this line, so this is the default.
  EXPECT_EQ(memory.options.max_combinations, 1000000u);
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t: the value must be read without passing
  // through a signed or narrower type.
  EXPECT_EQ(parse_command_line({"--max-combinations", "18446744073709551615", "d", "l"})
                .options.max_combinations,
            UINT64_MAX);
  // K goes to shard and N to shards, with K still counted from 1 as typed.
  const ParsedCommandLine shard = parse_command_line({"--shard=2/3", "d", "l"});
  EXPECT_EQ(shard.options.shard, 2u);
  EXPECT_EQ(shard.options.shards, 3u);
  EXPECT_EQ(parse_command_line({"d", "l"}).options.format_settings.png_level, PngCompression::fast);
  EXPECT_EQ(parse_command_line({"--png-level=small", "d", "l"}).options.format_settings.png_level,
            PngCompression::small);
  EXPECT_EQ(parse_command_line({"--png-level", "fast", "d", "l"}).options.format_settings.png_level,
            PngCompression::fast);
  // --check takes no value, so the "l.xml" after it must remain the second document.
  const ParsedCommandLine check = parse_command_line({"d.xml", "--check", "l.xml"});
  EXPECT_TRUE(check.options.check);
  EXPECT_EQ(check.options.documents, (std::vector<std::string>{"d.xml", "l.xml"}));
  // --merge-manifests consumes the "4" after it, while --manifest may stand last because it needs
  // no value.
  const ParsedCommandLine manifest =
      parse_command_line({"d", "--trim", "--merge-manifests", "4", "l", "--manifest"});
  ASSERT_TRUE(manifest.usable) << manifest.problem;
  EXPECT_TRUE(manifest.options.manifest);
  EXPECT_TRUE(manifest.options.trim);
  EXPECT_EQ(manifest.options.merge_manifests, 4u);
  // --atlas takes its size only after "=": the next argument stays a document.
  const ParsedCommandLine atlas = parse_command_line({"--atlas", "d", "l", "--canvas", "pose"});
  ASSERT_TRUE(atlas.usable) << atlas.problem;
  // The size has three outcomes: 4096 for a bare --atlas, the number given after "=", and 0 when
  // the option is absent.
  EXPECT_EQ(atlas.options.atlas_size, 4096u);
  EXPECT_TRUE(atlas.options.pose_canvas);
  EXPECT_EQ(atlas.options.documents, (std::vector<std::string>{"d", "l"}));
  EXPECT_EQ(parse_command_line({"d", "--atlas=64", "l"}).options.atlas_size, 64u);
  EXPECT_EQ(parse_command_line({"d", "l"}).options.atlas_size, 0u);
}

// --atlas packs its sheets from the composites read back: it takes every format of the table
// whose row says laminor reads its files back, and refuses one whose row says it cannot.
TEST(OptionsTest, AtlasTakesOnlyAFormatThatIsReadBack) {
  // Looping over the table means that a format added to it is tested without a change here.
  for (const OutputFormatInfo& format : kOutputFormats) {
    const ParsedCommandLine parsed =
        parse_command_line({"--atlas", std::string("--format=") + format.word, "d", "l"});
    EXPECT_EQ(parsed.usable, format.facts.read_back) << format.word;
    // Holds for accepted formats as well, since atlas_format_problem gives an empty string for
    // them.
    EXPECT_EQ(parsed.problem, atlas_format_problem(format)) << format.word;
  }
  // A made-up row passed straight to atlas_format_problem, so the refusal's wording is tested
  // whether or not the table has a format that cannot be read back.
  const OutputFormatInfo write_only = {
      OutputFormat::bmp, "tga", ".tga", "tga", "TGA", no_writer_flags, {.read_back = false}};
  EXPECT_EQ(atlas_format_problem(write_only),
            "--atlas cannot be used with --format=tga: the sheets are packed from the "
            "composites read back, and laminor cannot read tga files");
  // Just the flag differs from the refused row, so the empty answer can come from nothing else.
  OutputFormatInfo read_back = write_only;
  read_back.facts.read_back = true;
  EXPECT_EQ(atlas_format_problem(read_back), "");
}

}  // namespace
