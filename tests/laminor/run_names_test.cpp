// laminor run on names: names that reach one file are one file in shards, --list, --only and
// the gallery; --list and --only end where a run of their selection ends; -0; failed writes of
// standard output; names with control characters on a terminal and piped.

#include <gtest/gtest.h>

#include <chrono>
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

// In the sprite sheets each file is one frame, at its last combination, named by the file.
TEST(NamesRunTest, NamesThatReachOneFileAreOneFrameOfTheSheets) {
  ScratchFolder folder;
  write_set(kSpellings);
  fs::create_directories("merged/A+L+1+u+h+g+d");
  fs::create_directories("merged/A+L+1+u+h+g+./d");
  const ProcessResult result = run({"--atlas"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string sheet = file_text("merged/atlas/A+L+1-1.json");
  const std::string json = sheet.substr(0, sheet.find("\"meta\""));
  std::vector<std::string> names;
  for (size_t at = json.find("\"A+"); at != std::string::npos; at = json.find("\"A+", at + 1))
    names.push_back(json.substr(at + 1, json.find('"', at + 1) - at - 1));
  EXPECT_EQ(names,
            (std::vector<std::string>{"A+L+1+u+h+g+x", "A+L+1+u+h+g+d/p", "A+L+1+u+h+g+./d/p"}));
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

  // The progress line names the last combination done, shown the same way.
  screen = run_on_terminal(LAMINOR_PATH, {"define.xml", "layers.xml"}, &status, kUtf8Locale);
  EXPECT_NE(screen.find("left " + second), std::string::npos) << screen;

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

// How many times `piece` occurs in `text`.
size_t count(const std::string& text, const std::string& piece) {
  size_t found = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++found;
  return found;
}

// The gallery shows a failed combination as a card with its failure line, not as a link to a
// picture that was never written; each shard keeps its failures, and the page merges them.
TEST(NamesRunTest, TheGalleryShowsFailuresOfEveryShard) {
  ScratchFolder folder;
  write_set({"0", "1", "2", "3"});
  fs::remove("p1.bmp");  // Positions 1 (shard 2 of 2) and 2 (shard 1 of 2) fail.
  fs::remove("p2.bmp");
  const ProcessResult whole = run({"-k", "--gallery"});
  EXPECT_EQ(whole.status, 255);
  std::string page = file_text("merged/index.html");
  EXPECT_EQ(count(page, "class=\"entry\""), 2u);
  EXPECT_EQ(count(page, "class=\"entry failed\""), 2u);
  EXPECT_EQ(page.find("href=\"A%2BL%2B1%2Bu%2Bh%2Bg%2B1.bmp\""), std::string::npos);
  EXPECT_NE(page.find("<span class=\"failure\">Could not open p1.png"), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"failure\">Could not open p2.png"), std::string::npos);

  fs::remove_all("merged");
  EXPECT_EQ(run({"-k", "--gallery", "--shard=1/2"}).status, 255);
  EXPECT_EQ(run({"-k", "--gallery", "--shard=2/2"}).status, 255);
  page = file_text("merged/index.html");
  EXPECT_EQ(count(page, "class=\"entry failed\""), 2u) << "the page merges both shards' failures";
  // Shard 1 mended and run again: its failure goes, shard 2's stays.
  write_file("p2.bmp", bmp_file({{{20, 0, 0, 255}}}, 3));
  EXPECT_EQ(run({"--gallery", "--shard=1/2"}).status, 0);
  page = file_text("merged/index.html");
  EXPECT_EQ(count(page, "class=\"entry failed\""), 1u);
  EXPECT_NE(page.find("Could not open p1.png"), std::string::npos);
  EXPECT_EQ(page.find("Could not open p2.png"), std::string::npos);
}

// An id of 90 "%" makes a thumbnail name of 282 bytes: it is cut and hashed, and the gallery
// run writes what the plain run writes.
TEST(NamesRunTest, ALongIdGetsAThumbnailToo) {
  ScratchFolder folder;
  write_set({std::string(90, '%')});
  EXPECT_EQ(run({}).status, 0);
  const ProcessResult gallery = run({"--gallery"});
  EXPECT_EQ(gallery.status, 0) << gallery.err;
  size_t thumbnails = 0;
  for (const auto& entry : fs::directory_iterator("merged/thumbnails")) {
    if (entry.path().extension() != ".png")
      continue;
    ++thumbnails;
    EXPECT_EQ(entry.path().filename().string().size(), 255u);
  }
  EXPECT_EQ(thumbnails, 1u);
}

// With -u --gallery a thumbnail is made again whenever its picture is, also when a run without
// the gallery wrote the picture since.
TEST(NamesRunTest, UpdatedPicturesGetNewThumbnails) {
  ScratchFolder folder;
  write_set({"0", "1"});
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator("."))
    fs::last_write_time(entry.path(), now - std::chrono::hours(2));  // The inputs, long ago.
  ASSERT_EQ(run({"--gallery", "-u"}).status, 0);
  const std::string picture = kStem + "0.bmp";
  const std::string thumbnail = "merged/thumbnails/A+L+1+u+h+g+0.png";
  // The gallery was made an hour ago; then a layer changed...
  fs::last_write_time(picture, now - std::chrono::hours(1));
  fs::last_write_time(thumbnail, now - std::chrono::hours(1));
  fs::last_write_time("p0.bmp", now - std::chrono::minutes(30));
  // ...and a run without the gallery rendered the picture again.
  ASSERT_EQ(run({"-u"}).status, 0);
  ASSERT_GT(fs::last_write_time(picture), fs::last_write_time(thumbnail));
  const auto other = fs::last_write_time("merged/thumbnails/A+L+1+u+h+g+1.png");
  ASSERT_EQ(run({"-u", "--gallery"}).status, 0);
  EXPECT_GE(fs::last_write_time(thumbnail), fs::last_write_time(picture));
  EXPECT_EQ(fs::last_write_time("merged/thumbnails/A+L+1+u+h+g+1.png"), other);
}

// The gallery shows each file once, at its last combination, as that combination spells it.
TEST(NamesRunTest, TheGalleryShowsEachFileOnce) {
  ScratchFolder folder;
  write_set(kSpellings);
  fs::create_directories(kStem + "d");
  fs::create_directories(kStem + "./d");
  ASSERT_EQ(run({"--gallery"}).status, 0);
  const std::string page = file_text("merged/index.html");
  EXPECT_EQ(count(page, "class=\"entry\""), 3u);
  const size_t x = page.find("data-name=\"A+L+1+u+h+g+x\"");
  const size_t d = page.find("data-name=\"A+L+1+u+h+g+d//p\"");
  EXPECT_NE(x, std::string::npos);
  EXPECT_NE(d, std::string::npos);
  EXPECT_LT(x, d);
  EXPECT_EQ(page.find("data-name=\"A+L+1+u+h+g+d/p\""), std::string::npos);
}

}  // namespace
