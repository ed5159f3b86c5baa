// laminor run in every arrangement of locale and --code-page: which code page names are read
// in, and the hint a person at a terminal gets when the other one would have found the files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/terminal_runner.h"
#include "general/json.h"
#include "laminor/layer_fixture.h"

namespace {

// 花 and 顔 in both code pages.
const std::string kHanaUtf8 = "\xE8\x8A\xB1";
const std::string kHanaCp932 = "\x89\xD4";
const std::string kKaoUtf8 = "\xE9\xA1\x94";
const std::string kKaoCp932 = "\x8A\xE7";

// A set of one combination of character 花 whose part is layers/顔.bmp; the layer is written
// under the spelling of each code page in `spellings`.
void write_set(const std::vector<std::string>& spellings) {
  // The paths are relative to the current folder, so a test makes its ScratchFolder before it
  // calls this.
  std::filesystem::create_directory("layers");
  for (const std::string& kao : spellings) {
    write_file("layers/" + kao + ".bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
    write_file("layers/" + kao + "+description.txt", hot_spot(0, 0));
  }
  // Both XML files spell the part 顔 in UTF-8 whatever `spellings` holds. Just the names on disk
  // vary, so a run finds the layer when the code page it reads names in matches a spelling written
  // above.
  write_file("define.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><meta class=\"人物\" id=\"花\">"
             "<meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" id=\"1\"><meta class=\"服装\" "
             "id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"p\" "
             "src=\"layers/顔.png\"/></meta></meta></meta></meta></meta></meta></root>\n");
  write_file("layers.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><layerset><layer "
             "src=\"layers/顔.png\" z=\"0\"/></layerset></root>\n");
}

// Puts the option, if there is one, before the two file names. Null adds no argument at all, which
// is different from passing an empty one.
std::vector<std::string> arguments_with(const char* option) {
  std::vector<std::string> arguments;
  if (option != nullptr)
    arguments.push_back(option);
  arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
  return arguments;
}

// The first two fields are what a run is given; the third is what the test expects of it.
struct Arrangement {
  const char* locale;
  const char* option;  // null: none
  bool cp932;          // names are read in CP932
};

// Three locales times three choices of option. Without an option the last column follows the
// locale; with one it is the same in all three locales. One row writes UTF-8 in capitals, so the
// letter case of the value must not matter.
const Arrangement kArrangements[] = {
    {kCLocale, nullptr, false},
    {kUtf8Locale, nullptr, false},
    {kShiftJisLocale, nullptr, true},
    {kCLocale, "--code-page=cp932", true},
    {kUtf8Locale, "--code-page=cp932", true},
    {kShiftJisLocale, "--code-page=cp932", true},
    {kCLocale, "--code-page=utf-8", false},
    {kUtf8Locale, "--code-page=UTF-8", false},
    {kShiftJisLocale, "--code-page=utf-8", false},
};

TEST(RunCodePageTest, TheOptionChoosesWhateverTheLocaleAndOnlyShiftJisLocalesSelectCp932) {
  for (const Arrangement& a : kArrangements) {
    // A null option needs its own text here, since adding a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(a.locale) + " " + (a.option ? a.option : "(no option)"));
    ScratchFolder folder;
    // With both spellings on disk the run can succeed under either code page, so a wrong choice
    // shows up in the output name and not as a file that cannot be opened.
    write_set({kKaoUtf8, kKaoCp932});
    const ProcessResult result = run_process(LAMINOR_PATH, arguments_with(a.option), a.locale);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The output name is written in the chosen code page too. It joins the ids from character down
    // to hairstyle, then the group's class and the part's id: 花, L, 1, u, h, g, p.
    const std::string hana = a.cp932 ? kHanaCp932 : kHanaUtf8;
    EXPECT_TRUE(std::filesystem::exists("merged/" + hana + "+L+1+u+h+g+p.bmp"));
    // A count of one rules out a second picture under the other spelling. The iterator throws if
    // merged/ does not exist.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("merged"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(RunCodePageTest, ABadCodePageIsAWrongUse) {
  ScratchFolder folder;
  // The layer has the spelling that the C locale reads by default, so the option's value is the
  // one thing that can make this run fail.
  write_set({kKaoUtf8});
  const ProcessResult result =
      run_process(LAMINOR_PATH, arguments_with("--code-page=sjis"), kCLocale);
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find("--code-page=sjis: the code page must be cp932 or utf-8\n"),
            std::string::npos)
      << result.err;
  // The option is refused before any output folder is made.
  EXPECT_FALSE(std::filesystem::exists("merged"));
}

TEST(RunCodePageTest, ANameFoundOnlyInCp932GetsAHintOnATerminalOnly) {
  ScratchFolder folder;
  write_set({kKaoCp932});
  // The path is reported in UTF-8, as the run looked for it, and it is the description file that
  // is named, not the picture.
  const std::string failure =
      "Could not open layers/" + kKaoUtf8 + "+description.txt (No such file or directory)\n";
  const std::string hint = "layers/" + kKaoUtf8 +
                           "+description.txt: the file is named in CP932 on disk; try "
                           "--code-page=cp932\n";

  // run_process gives the run no terminal. Comparing the whole error text, rather than searching
  // it, is what proves that the hint is absent.
  const ProcessResult plain = run_process(LAMINOR_PATH, arguments_with(nullptr), kCLocale);
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.err, failure);

  int status = 0;
  std::string screen = run_on_terminal(LAMINOR_PATH, arguments_with(nullptr), &status, kCLocale);
  EXPECT_EQ(status, 255);
  // The terminal turns each line feed into a carriage return and a line feed.
  for (size_t at; (at = screen.find("\r\n")) != std::string::npos;)
    screen.replace(at, 2, "\n");
  // Searching for the two texts joined checks that the hint comes directly after the failure, and
  // leaves room for other text on the screen.
  EXPECT_NE(screen.find(failure + hint), std::string::npos) << screen;

  // With the name spelt in UTF-8 too, nothing hints.
  write_file("layers/" + kKaoUtf8 + "+description.txt", hot_spot(0, 0));
  screen = run_on_terminal(LAMINOR_PATH, arguments_with(nullptr), &status, kCLocale);
  EXPECT_EQ(screen.find("--code-page"), std::string::npos) << screen;

  // And the option it names finds the files.
  EXPECT_EQ(run_process(LAMINOR_PATH, arguments_with("--code-page=cp932"), kCLocale).status, 0);
}

// 山﨑 and 髙 in CP932: 﨑 and 髙 have lead bytes past 0xEF.
const std::string kYamasakiCp932 = "\x8E\x52\xFA\xB1";
// 山 is 8E 52, 﨑 is FA B1 and 髙 is FB FC, so the character id and the size id each hold a lead byte
// of the kind under test.
const std::string kTakaCp932 = "\xFB\xFC";

// A set of one character 山﨑 of size 髙 whose parts (one per line from line 9, each drawing
// the same layer) have the ids `parts`.
void write_named_set(const std::vector<std::string>& parts) {
  write_file("layers/p.bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
  write_file("layers/p+description.txt", hot_spot(0, 0));
  std::string define =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"  // 1
      "<root>\n"                                      // 2
      "<meta class=\"人物\" id=\"山﨑\">\n"           // 3
      "<meta class=\"サイズ\" id=\"髙\">\n"           // 4
      "<meta class=\"ポーズ\" id=\"1\">\n"            // 5
      "<meta class=\"服装\" id=\"u\">\n"              // 6
      "<meta class=\"髪型\" id=\"h\">\n"              // 7
      "<meta class=\"g\">\n";                         // 8
  for (const std::string& part : parts)
    define += "<meta id=\"" + part + "\" src=\"layers/p.png\"/>\n";
  write_file("define.xml", define + "</meta></meta></meta></meta></meta></meta></root>\n");
  write_file("layers.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><layerset><layer "
             "src=\"layers/p.png\" z=\"0\"/></layerset></root>\n");
}

// The manifest's entries as file name (or "" for a failure) to the id of the part.
std::map<std::string, std::string> manifest_parts() {
  JsonValue manifest;
  std::string problem;
  // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that returns
  // void.
  EXPECT_TRUE(parse_json(file_text("merged/manifest.json"), &manifest, &problem)) << problem;
  std::map<std::string, std::string> parts;
  const JsonValue* entries = manifest.find("entries");
  // Without an "entries" member the loop runs over an empty list, and the caller's comparison with
  // its expected map then reports the failure.
  for (const JsonValue& entry : entries != nullptr ? entries->items : std::vector<JsonValue>{}) {
    const JsonValue* file = entry.find("file");
    // Unlike "file", which may be missing, "ids" must be in each entry: the pointer is followed
    // without a check.
    const JsonValue& ids = *entry.find("ids");
    // These two ids are fixed, so this helper suits the sets of write_named_set alone.
    EXPECT_EQ(ids.find("character")->text, "山﨑");
    EXPECT_EQ(ids.find("size")->text, "髙");
    // Entries with the same file name share a key and the last one stays, as do failures, which
    // share "". Reading the first part is enough, since these sets have a single part group.
    parts[file != nullptr ? file->text : ""] = ids.find("parts")->items.at(0).find("part")->text;
  }
  return parts;
}

// The search starts again from the front after each replacement, so a doubled carriage return goes
// too: "\r\r\n" becomes "\r\n", then "\n". A carriage return with no line feed after it stays.
std::string without_carriage_returns(std::string screen) {
  for (size_t at; (at = screen.find("\r\n")) != std::string::npos;)
    screen.replace(at, 2, "\n");
  return screen;
}

TEST(RunCodePageTest, Cp932NamesWithLeadBytesPast0xEFReadBackAsWritten) {
  ScratchFolder folder;
  write_named_set({"a"});
  const ProcessResult result = run_process(
      LAMINOR_PATH, {"--manifest", "--gallery", "define.xml", "layers.xml"}, kShiftJisLocale);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");  // No warning that the names are not CP932.
  // The name on disk is in CP932, while the manifest and the page below must give the same name in
  // UTF-8. Comparing both forms shows that the bytes were converted back without loss.
  const std::string name = kYamasakiCp932 + "+" + kTakaCp932 + "+1+u+h+g+a.bmp";
  EXPECT_TRUE(std::filesystem::exists("merged/" + name));
  const std::map<std::string, std::string> expected = {{"山﨑+髙+1+u+h+g+a.bmp", "a"}};
  EXPECT_EQ(manifest_parts(), expected);
  EXPECT_NE(file_text("merged/index.html").find("data-name=\"山﨑+髙+1+u+h+g+a\""),
            std::string::npos);
}

TEST(RunCodePageTest, AnIdWhoseCp932FormSplitsAtItsSecondByteIsToldOffThePlainRun) {
  ScratchFolder folder;
  write_named_set({"纊"});  // FA 5C: line 9
  // The second byte, 5C, is a backslash, so the name splits there: the folder part ends in the
  // lone byte FA and the file left over is ".bmp".
  const std::string output_name =
      "merged/" + kYamasakiCp932 + "+" + kTakaCp932 + "+1+u+h+g+\xFA\\.bmp";
  const ProcessResult plain = run_process(LAMINOR_PATH, {"define.xml", "layers.xml"});
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.err, "Could not open " + output_name + " (No such file or directory)\n");

  // This text has no severity and no place, because --check puts "warning: " before it and a
  // terminal run puts the program's name.
  const std::string told =
      "id \"\xFA\\\" has the CP932 character FA 5C, whose second byte output names take for a "
      "folder separator: its pictures go into a folder that the document does not name";
  const ProcessResult check = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"});
  // The folder the split makes is not there either, which a run cannot get past: an error too.
  EXPECT_EQ(check.status, 255) << check.out;
  // The whole output is compared, so the order counts: the warning about the id, then the error
  // about the folder. Cutting at the last backslash gives that folder, with FA as its last byte.
  EXPECT_EQ(check.out, "define.xml:9: warning: " + told + "\ndefine.xml:9: error: " + output_name +
                           ": cannot be created: folder " +
                           output_name.substr(0, output_name.rfind('\\')) +
                           "/ is not there, and a run makes no folder below merged/\n");

  int status = 0;
  const std::string screen = without_carriage_returns(
      run_on_terminal(LAMINOR_PATH, {"define.xml", "layers.xml"}, &status));
  EXPECT_EQ(status, 255);
  EXPECT_NE(screen.find("laminor: define.xml:9: " + told +
                        " (laminor --check define.xml layers.xml for all)\n"),
            std::string::npos)
      << screen;
}

TEST(RunCodePageTest, IdsThatCp932CannotHoldAreToldAndTheManifestKeepsThem) {
  ScratchFolder folder;
  // Lines 9 to 13; all but the first are "?" in CP932, so one file.
  write_named_set({"a", "é", "😀", "−", "¥"});
  const std::string lost = kYamasakiCp932 + "+" + kTakaCp932 + "+1+u+h+g+?.bmp";
  const ProcessResult plain = run_process(LAMINOR_PATH, {"define.xml", "layers.xml"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(std::filesystem::exists("merged/" + lost));

  const ProcessResult check = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"});
  EXPECT_EQ(check.status, 255) << check.out;
  const char* kLost[] = {"U+00E9", "U+1F600", "U+2212", "U+00A5"};
  for (long line = 10; line <= 13; ++line) {
    SCOPED_TRACE(line);
    const std::string at = "define.xml:" + std::to_string(line) + ": ";
    EXPECT_NE(check.out.find(at + "error: id \"?\" holds " + kLost[line - 10] +
                             ", which CP932 cannot hold: output names have \"?\" in its place, "
                             "and names that differ only there are one file\n"),
              std::string::npos)
        << check.out;
    if (line == 10)
      continue;
    EXPECT_NE(check.out.find(at + "warning: merged/" + lost +
                             ": output name already used on line 10; a run keeps the last "
                             "combination of that name (line 13)\n"),
              std::string::npos)
        << check.out;
  }

  int status = 0;
  const std::string screen = without_carriage_returns(
      run_on_terminal(LAMINOR_PATH, {"define.xml", "layers.xml"}, &status));
  // The same set ends with 255 under --check but with 0 here: a run tells of the lost characters
  // and still finishes.
  EXPECT_EQ(status, 0);
  EXPECT_NE(screen.find("laminor: define.xml:10: id \"?\" holds U+00E9, which CP932 cannot hold"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("laminor: define.xml:11: merged/" + lost + ": output name already used"),
            std::string::npos)
      << screen;

  // The manifest and the gallery name the part that the file holds as the document does.
  ASSERT_EQ(
      run_process(LAMINOR_PATH, {"--manifest", "--gallery", "define.xml", "layers.xml"}).status, 0);
  const std::map<std::string, std::string> expected = {{"山﨑+髙+1+u+h+g+a.bmp", "a"},
                                                       {"山﨑+髙+1+u+h+g+?.bmp", "¥"}};
  EXPECT_EQ(manifest_parts(), expected);
  // The page shows ¥ where the file name has "?", so its data-name cannot be taken as the name on
  // disk.
  EXPECT_NE(file_text("merged/index.html").find("data-name=\"山﨑+髙+1+u+h+g+¥\""),
            std::string::npos);
}

TEST(RunCodePageTest, TheCheckGivesTheHintForANameFoundOnlyInCp932) {
  ScratchFolder folder;
  write_set({kKaoCp932});
  // Here the hint is expected without a terminal and in the standard output, unlike in a plain
  // run.
  const ProcessResult check =
      run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"}, kCLocale);
  EXPECT_EQ(check.status, 255);
  EXPECT_NE(check.out.find("define.xml:2: error: layers/" + kKaoUtf8 +
                           "+description.txt: the file is named in CP932 on disk; try "
                           "--code-page=cp932\n"),
            std::string::npos)
      << check.out;
}

}  // namespace
