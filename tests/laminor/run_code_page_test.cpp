// laminor run in every arrangement of locale and --code-page: which code page names are read
// in, and the hint a person at a terminal gets when the other one would have found the files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/terminal_runner.h"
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
  std::filesystem::create_directory("layers");
  for (const std::string& kao : spellings) {
    write_file("layers/" + kao + ".bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
    write_file("layers/" + kao + "+description.txt", hot_spot(0, 0));
  }
  write_file("define.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><meta class=\"人物\" id=\"花\">"
             "<meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" id=\"1\"><meta class=\"服装\" "
             "id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"p\" "
             "src=\"layers/顔.png\"/></meta></meta></meta></meta></meta></meta></root>\n");
  write_file("layers.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><layerset><layer "
             "src=\"layers/顔.png\" z=\"0\"/></layerset></root>\n");
}

std::vector<std::string> arguments_with(const char* option) {
  std::vector<std::string> arguments;
  if (option != nullptr)
    arguments.push_back(option);
  arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
  return arguments;
}

struct Arrangement {
  const char* locale;
  const char* option;  // null: none
  bool cp932;          // names are read in CP932
};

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
    SCOPED_TRACE(std::string(a.locale) + " " + (a.option ? a.option : "(no option)"));
    ScratchFolder folder;
    write_set({kKaoUtf8, kKaoCp932});
    const ProcessResult result = run_process(LAMINOR_PATH, arguments_with(a.option), a.locale);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string hana = a.cp932 ? kHanaCp932 : kHanaUtf8;
    EXPECT_TRUE(std::filesystem::exists("merged/" + hana + "+L+1+u+h+g+p.bmp"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("merged"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(RunCodePageTest, ABadCodePageIsAWrongUse) {
  ScratchFolder folder;
  write_set({kKaoUtf8});
  const ProcessResult result =
      run_process(LAMINOR_PATH, arguments_with("--code-page=sjis"), kCLocale);
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find("--code-page=sjis: the code page must be cp932 or utf-8\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(std::filesystem::exists("merged"));
}

TEST(RunCodePageTest, ANameFoundOnlyInCp932GetsAHintOnATerminalOnly) {
  ScratchFolder folder;
  write_set({kKaoCp932});
  const std::string failure =
      "Could not open layers/" + kKaoUtf8 + "+description.txt (No such file or directory)\n";
  const std::string hint = "layers/" + kKaoUtf8 +
                           "+description.txt: the file is named in CP932 on disk; try "
                           "--code-page=cp932\n";

  const ProcessResult plain = run_process(LAMINOR_PATH, arguments_with(nullptr), kCLocale);
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.err, failure);

  int status = 0;
  std::string screen = run_on_terminal(LAMINOR_PATH, arguments_with(nullptr), &status, kCLocale);
  EXPECT_EQ(status, 255);
  // The terminal turns each line feed into a carriage return and a line feed.
  for (size_t at; (at = screen.find("\r\n")) != std::string::npos;)
    screen.replace(at, 2, "\n");
  EXPECT_NE(screen.find(failure + hint), std::string::npos) << screen;

  // With the name spelt in UTF-8 too, nothing hints.
  write_file("layers/" + kKaoUtf8 + "+description.txt", hot_spot(0, 0));
  screen = run_on_terminal(LAMINOR_PATH, arguments_with(nullptr), &status, kCLocale);
  EXPECT_EQ(screen.find("--code-page"), std::string::npos) << screen;

  // And the option it names finds the files.
  EXPECT_EQ(run_process(LAMINOR_PATH, arguments_with("--code-page=cp932"), kCLocale).status, 0);
}

}  // namespace
