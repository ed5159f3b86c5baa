// What a run tells a person at a terminal beyond the designed lines, with laminor run on a
// pseudo-terminal: each hint once, repeated warnings counted, and with standard error in a file
// exactly the designed bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The lines a person sees: each line of the screen as it stands once the progress line has been
// erased from it.
std::vector<std::string> visible_lines(const std::string& screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = screen.find("\r\n"); end != std::string::npos;
       start = end + 2, end = screen.find("\r\n", start)) {
    const std::string line = screen.substr(start, end - start);
    const size_t erased = line.rfind("\x1b[K");
    lines.push_back(erased == std::string::npos ? line : line.substr(erased + 3));
  }
  return lines;
}

const char kForAll[] = " (laminor --check define.xml layers.xml for all)\r\n";
const char kGammaWarning[] = "libpng warning: gAMA: invalid";

// 41 combinations of one part whose picture makes libpng warn at every use, under a default
// layer of straight colour and one whose description file lacks its "#hot-spot" line; the last
// part repeats the first one's id (line 49), a default names no child (line 51), and a pose's
// class word is misspelt (line 54).
void write_hint_set() {
  write_png_file("p.png", {{{1, 2, 3, 255}}}, /*bad_gamma=*/true);
  write_file("p+description.txt", hot_spot(0, 0));
  // Red 200 over alpha 60: premultiplied colour is never above its alpha.
  write_png_file("veil.png", {std::vector<Pixel>(50, {10, 10, 200, 60})});
  write_file("veil+description.txt", hot_spot(0, 0));
  write_png_file("mark.png", {{{9, 9, 9, 255}}});
  write_file("mark+description.txt", std::string("layer\n#hotspot\n0,0\n"));
  std::vector<std::string> lines = {
      "<root>",                                                                       // 1
      "<meta class=\"人物\" id=\"A\">",                                               // 2
      "<meta class=\"サイズ\" id=\"L\">",                                             // 3
      "<meta class=\"ポーズ\" id=\"1\">",                                             // 4
      "<meta class=\"veil\" default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta>",  // 5
      "<meta class=\"服装\" id=\"u\">",                                               // 6
      "<meta class=\"髪型\" id=\"h\">",                                               // 7
      "<meta class=\"g\">",                                                           // 8
  };
  for (int i = 0; i < 40; ++i)  // lines 9 to 48
    lines.push_back("<meta id=\"" + std::to_string(i) + "\" src=\"p.png\"/>");
  lines.push_back("<meta id=\"0\" src=\"p.png\"/>");  // 49
  lines.push_back("</meta></meta></meta>");           // 50
  lines.push_back(
      "<meta class=\"hat\" default=\"none\"><meta id=\"red\" src=\"p.png\"/></meta>");  // 51
  lines.push_back(
      "<meta class=\"mark\" default=\"m\"><meta id=\"m\" src=\"mark.png\"/></meta>");  // 52
  lines.push_back("</meta>");                                                          // 53
  lines.push_back("<meta class=\"ポース\" id=\"2\"/>");                                // 54
  lines.push_back("</meta></meta></root>");                                            // 55
  write_file("define.xml", joined(lines));
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p.png\" z=\"0\"/><layer "
                                       "src=\"veil.png\" z=\"1\"/></layerset></root>"));
}

TEST(RunHintsTest, EachHintOnceAndRepeatedWarningsCounted) {
  ScratchFolder folder;
  write_hint_set();
  for (const char* jobs : {"1", "4"}) {
    int status = -1;
    const std::string screen = run_on_terminal(
        LAMINOR_PATH, {"-j", jobs, "define.xml", "layers.xml"}, &status, kUtf8Locale);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(occurrences(screen, std::string(kGammaWarning) + "\r\n"), 1u) << screen;
    EXPECT_EQ(occurrences(screen, std::string(kGammaWarning) + " ... and 40 more like it\r\n"), 1u)
        << screen;
    EXPECT_EQ(occurrences(screen,
                          "laminor: ./veil.png: looks like straight alpha; try "
                          "--straight-alpha" +
                              std::string(kForAll)),
              1u)
        << screen;
    EXPECT_EQ(occurrences(screen,
                          "laminor: define.xml:49: merged/A+L+1+u+h+g+0.bmp: output name "
                          "already used on line 9" +
                              std::string(kForAll)),
              1u)
        << screen;
    EXPECT_EQ(occurrences(screen, "laminor: define.xml:54: class \"ポース\" is not \"ポーズ\""), 1u)
        << screen;
    EXPECT_EQ(occurrences(screen, "laminor: define.xml:51: default \"none\""), 1u) << screen;
    EXPECT_EQ(occurrences(screen,
                          "laminor: mark+description.txt has no line \"#hot-spot\": the layer "
                          "is placed by its top-left corner" +
                              std::string(kForAll)),
              1u)
        << screen;
    EXPECT_EQ(occurrences(screen, kForAll), 5u) << screen;
    // The summary counts files: the repeated name is one file.
    EXPECT_EQ(occurrences(screen,
                          "laminor: 40 pictures written (1 output name repeated), 0 up to "
                          "date"),
              1u)
        << screen;
    // The hints come after the designed lines and the summary.
    EXPECT_GT(screen.find("looks like straight alpha"), screen.find("pictures written"));
  }
}

TEST(RunHintsTest, StraightAlphaTakenAsSuchGivesNoHint) {
  ScratchFolder folder;
  write_hint_set();
  int status = -1;
  const std::string screen = run_on_terminal(
      LAMINOR_PATH, {"--straight-alpha", "define.xml", "layers.xml"}, &status, kUtf8Locale);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(screen.find("straight alpha"), std::string::npos) << screen;
}

// With standard error in a file, the run prints what the design says: the warning at every use
// of the picture, and nothing else.
TEST(RunHintsTest, ErrorsInAFileGetExactlyTheDesignedLines) {
  ScratchFolder folder;
  write_hint_set();
  std::string designed;
  for (int i = 0; i < 41; ++i)
    designed += std::string(kGammaWarning) + "\n";
  for (const char* locale : {kShiftJisLocale, kUtf8Locale}) {
    const ProcessResult run = run_process(LAMINOR_PATH, {"define.xml", "layers.xml"}, locale);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, designed);
    EXPECT_EQ(run.out, "");
  }
}

// A failure line is followed by the combination it stopped at and the line of the src that
// led there: the part's own, or the default layer's.
TEST(RunHintsTest, AFailureNamesItsCombinationAndTheLineOfItsSrc) {
  const struct {
    const char* failing;  // the file removed from a good set
    const char* failure;  // the designed line
    const char* hint;
  } cases[] = {
      {"gone+description.txt", "Could not open gone+description.txt (No such file or directory)\n",
       "laminor: that was merged/A+L+1+u+h+g+1.bmp, from src \"gone.png\" at define.xml:10"},
      {"veil.png", "Could not open veil.png (No such file or directory)\n",
       "laminor: that was merged/A+L+1+u+h+g+0.bmp, from src \"veil.png\" at define.xml:5"},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    for (const char* name : {"p", "gone", "veil"}) {
      write_png_file(std::string(name) + ".png", {{{1, 2, 3, 255}}});
      write_file(std::string(name) + "+description.txt", hot_spot(0, 0));
    }
    std::filesystem::remove(c.failing);
    write_file("define.xml",
               joined({
                   "<root>",                            // 1
                   "<meta class=\"人物\" id=\"A\">",    // 2
                   "<meta class=\"サイズ\" id=\"L\">",  // 3
                   "<meta class=\"ポーズ\" id=\"1\">",  // 4
                   "<meta class=\"veil\" default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta>",
                   "<meta class=\"服装\" id=\"u\">",                     // 6
                   "<meta class=\"髪型\" id=\"h\">",                     // 7
                   "<meta class=\"g\">",                                 // 8
                   "<meta id=\"0\" src=\"p.png\"/>",                     // 9
                   "<meta id=\"1\" src=\"gone.png\"/>",                  // 10
                   "</meta></meta></meta></meta></meta></meta></root>",  // 11
               }));
    write_file("layers.xml",
               std::string("<root><layerset><layer src=\"p.png\" z=\"0\"/><layer src=\"gone.png\" "
                           "z=\"0\"/><layer src=\"veil.png\" z=\"1\"/></layerset></root>"));
    int status = 0;
    const std::string screen = run_on_terminal(LAMINOR_PATH, {"define.xml", "layers.xml"}, &status);
    EXPECT_EQ(status, 255);
    const std::vector<std::string> lines = visible_lines(screen);
    std::string failure = c.failure;
    failure.pop_back();
    const auto at = std::find(lines.begin(), lines.end(), failure);
    ASSERT_NE(at, lines.end()) << screen;
    ASSERT_NE(at + 1, lines.end()) << screen;
    EXPECT_EQ(at[1], c.hint) << screen;
    EXPECT_EQ(occurrences(screen, "laminor: that was"), 1u) << screen;
    const ProcessResult run = run_process(LAMINOR_PATH, {"define.xml", "layers.xml"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.failure);
  }
}

}  // namespace
