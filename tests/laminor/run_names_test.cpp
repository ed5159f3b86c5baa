// laminor run on names: names that reach one file are one file in shards, --list, --only and
// the gallery; --list and --only end where a run of their selection ends; -0; failed writes of
// standard output; names with control characters on a terminal and piped.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kStem = "merged/A+L+1+u+h+g+";

// A look with one part group whose parts have the ids `ids` (as they stand in the XML), the part
// of position i made of picture p<i>, a one-pixel BMP of its own colour; no layer set, so that
// every combination warns when `layer_sets` is false.
void write_set(const std::vector<std::string>& ids, bool layer_sets = true) {
  std::string parts;
  std::string layers;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string stem = "p" + std::to_string(i);
    write_file(stem + ".bmp", bmp_file({{{static_cast<uint8_t>(10 * i), 0, 0, 255}}}, 3));
    write_file(stem + "+description.txt", hot_spot(0, 0));
    parts += "<meta id=\"" + ids[i] + "\" src=\"" + stem + ".png\"/>";
    layers += "<layer src=\"" + stem + ".png\" z=\"0\"/>";
  }
  write_file("define.xml",
             "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
             "class=\"ポーズ\" id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" "
             "id=\"h\"><meta class=\"g\">" +
                 parts + "</meta></meta></meta></meta></meta></meta></root>");
  write_file("layers.xml", layer_sets ? "<root><layerset>" + layers + "</layerset></root>"
                                      : std::string("<root/>"));
}

ProcessResult run(std::vector<std::string> options, const char* locale = kShiftJisLocale) {
  options.push_back("define.xml");
  options.push_back("layers.xml");
  return run_process(LAMINOR_PATH, options, locale);
}

// The names a listing printed, in order.
std::vector<std::string> lines(const std::string& out, char end = '\n') {
  std::vector<std::string> result;
  for (size_t at = 0, found; (found = out.find(end, at)) != std::string::npos; at = found + 1)
    result.push_back(out.substr(at, found - at));
  return result;
}

// Four spellings of one file, d/p, around another file x: the file is the last spelling's, at
// its position (3).
const std::vector<std::string> kSpellings = {"d/p", "x", "d\\p", "d//p", "./d/./p"};

TEST(NamesRunTest, NamesThatReachOneFileAreListedOnceAtTheirLastCombination) {
  ScratchFolder folder;
  // The fifth spelling starts with "./": "g+." is a folder of its own, another file.
  write_set(kSpellings);
  const ProcessResult listed = run({"--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(lines(listed.out),
            (std::vector<std::string>{kStem + "x.bmp", kStem + "d//p.bmp", kStem + "./d/./p.bmp"}));
  const ProcessResult null = run({"--list", "-0"});
  EXPECT_EQ(null.out,
            kStem + "x.bmp" + '\0' + kStem + "d//p.bmp" + '\0' + kStem + "./d/./p.bmp" + '\0');
  // --only matches the file as its last combination spells it.
  EXPECT_EQ(run({"--list", "--only=*d\\p"}).out, "");
  EXPECT_EQ(run({"--list", "--only=*d//p"}).out, kStem + "d//p.bmp\n");
}

// Split across shards, each file is written by one shard only, and holds what the whole run
// leaves in it: the picture of its last combination.
TEST(NamesRunTest, ShardsWriteEachFileOnceAsTheWholeRunLeavesIt) {
  ScratchFolder folder;
  write_set(kSpellings);
  fs::create_directories(kStem + "d");
  fs::create_directories(kStem + "./d");
  ASSERT_EQ(run({}).status, 0);
  std::map<std::string, std::string> whole;
  for (const auto& entry : fs::recursive_directory_iterator("merged"))
    if (entry.is_regular_file())
      whole[entry.path().string()] = file_text(entry.path().string());
  ASSERT_EQ(whole.size(), 3u);  // x, d/p, and "./d/./p" in the folder "A+L+1+u+h+g+.".
  std::map<std::string, int> listed;
  for (const char* shard : {"--shard=1/3", "--shard=2/3", "--shard=3/3"}) {
    for (const std::string& name : lines(run({"--list", shard}).out))
      ++listed[name];
  }
  EXPECT_EQ(listed,
            (std::map<std::string, int>{
                {kStem + "x.bmp", 1}, {kStem + "d//p.bmp", 1}, {kStem + "./d/./p.bmp", 1}}));
  for (const char* shard : {"--shard=3/3", "--shard=2/3", "--shard=1/3"})
    ASSERT_EQ(run({shard}).status, 0);
  for (const auto& [path, bytes] : whole)
    EXPECT_EQ(file_text(path), bytes) << path;
}

// A name that leads outside merged/ ends a run where it stands: --list and --only end there
// the same way, after the names before it, when they select it, and pass over it otherwise.
TEST(NamesRunTest, ARefusedNameEndsAListingAsItEndsARun) {
  ScratchFolder folder;
  write_set({"0", "/../../../x", "1"});
  const std::string refused = kStem + "/../../../x.bmp: output name leads outside merged/\n";
  const ProcessResult whole = run({});
  EXPECT_EQ(whole.status, 255);
  EXPECT_EQ(whole.err, refused);
  fs::remove_all("merged");
  struct Case {
    std::vector<std::string> options;
    int status;
    std::vector<std::string> listed;
    std::string err;
  };
  const Case kCases[] = {
      {{"--list"}, 255, {kStem + "0.bmp"}, refused},
      {{"--list", "--only=*"}, 255, {kStem + "0.bmp"}, refused},
      {{"--list", "--only=*1"}, 0, {kStem + "1.bmp"}, ""},  // Not selected: passed over.
      {{"--list", "--shard=1/2"}, 0, {kStem + "0.bmp", kStem + "1.bmp"}, ""},
      {{"--list", "--shard=2/2"}, 255, {}, refused},
      {{"--list", "-k"},
       255,
       {kStem + "0.bmp", kStem + "1.bmp"},
       refused + "laminor: 1 of 3 pictures failed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const ProcessResult listed = run(c.options);
    EXPECT_EQ(listed.status, c.status);
    EXPECT_EQ(lines(listed.out), c.listed);
    EXPECT_EQ(listed.err, c.err);
  }
  EXPECT_FALSE(fs::exists("merged"));  // Listing creates nothing.
  // A run of --only ends as the whole run does.
  const ProcessResult only = run({"--only=*"});
  EXPECT_EQ(only.status, 255);
  EXPECT_EQ(only.err, refused);
  EXPECT_TRUE(fs::exists(kStem + "0.bmp"));
  EXPECT_FALSE(fs::exists(kStem + "1.bmp"));
}

// Runs laminor with `arguments` and its standard output redirected as `redirection` says.
ProcessResult run_redirected(const std::string& redirection,
                             const std::vector<std::string>& arguments) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" " + redirection, LAMINOR_PATH};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run_process("/bin/sh", shell);
}

TEST(NamesRunTest, AFailedWriteOfStandardOutputEndsListHelpAndVersionWithMinusOne) {
  ScratchFolder folder;
  write_set({"0", "1"});
  const std::string full = "Could not write standard output (No space left on device)\n";
  const std::string closed = "Could not write standard output (Bad file descriptor)\n";
  struct Case {
    std::string redirection;
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {">/dev/full", {"--list", "define.xml", "layers.xml"}, 255, full},
      {">/dev/full", {"--list", "-0", "define.xml", "layers.xml"}, 255, full},
      {">/dev/full", {"--help"}, 255, full},
      {">/dev/full", {"--version"}, 255, full},
      {">&-", {"--list", "define.xml", "layers.xml"}, 255, closed},
      {">&-", {"--version"}, 255, closed},
      // Only there: a run writes nothing on standard output, and ends 0 whatever it is.
      {">/dev/full", {"define.xml", "layers.xml"}, 0, ""},
      {">&-", {"define.xml", "layers.xml"}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.redirection + " " + testing::PrintToString(c.arguments));
    const ProcessResult result = run_redirected(c.redirection, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
}

// Ids written as character references can hold control characters. On a terminal they are
// shown as \xHH, in the listing and in messages; piped, the bytes are as they are.
TEST(NamesRunTest, ControlCharactersReachATerminalShownNotObeyed) {
  ScratchFolder folder;
  // CR, LF, TAB, DEL and, in UTF-8, U+0085 (a C1 control, C2 85) and U+8868 (a character).
  write_set({"a&#13;b&#10;c&#9;d&#127;", "&#x85;&#x8868;"}, false);
  const std::string first = kStem + "a\\x0Db\\x0Ac\\x09d\\x7F.bmp";
  const std::string second = kStem + "\\xC2\\x85\xE8\xA1\xA8.bmp";
  int status = -1;
  std::string screen =
      run_on_terminal(LAMINOR_PATH, {"--list", "define.xml", "layers.xml"}, &status, kUtf8Locale);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(screen, first + "\r\n" + second + "\r\n");  // The terminal writes "\n" as "\r\n".

  screen = run_on_terminal(LAMINOR_PATH, {"-q", "define.xml", "layers.xml"}, &status, kUtf8Locale);
  const std::string warning = ": warning: layer set not found, layer order may be wrong.\r\n";
  // A message keeps its line feeds: they end its lines.
  EXPECT_NE(screen.find(kStem + "a\\x0Db\r\nc\\x09d\\x7F.bmp" + warning), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(second + warning), std::string::npos) << screen;

  // In CP932 bytes 0x81-0x9F start characters: U+8868 is 0x95 0x5C and stays as it is.
  screen = run_on_terminal(LAMINOR_PATH, {"--list", "define.xml", "layers.xml"}, &status,
                           kShiftJisLocale);
  EXPECT_NE(screen.find(kStem + "?\x95\x5C.bmp\r\n"), std::string::npos) << screen;

  // Piped, every byte as it is.
  const ProcessResult piped = run({"--list"}, kUtf8Locale);
  EXPECT_EQ(piped.out, kStem + "a\rb\nc\td\x7F.bmp\n" + kStem + "\xC2\x85\xE8\xA1\xA8.bmp\n");
  const ProcessResult warned = run({}, kUtf8Locale);
  EXPECT_NE(warned.err.find(kStem + "a\rb\nc\td\x7F.bmp: warning"), std::string::npos);
}

}  // namespace
