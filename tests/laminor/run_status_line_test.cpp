// The progress line as a person at a terminal sees it: laminor run on a pseudo-terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"

namespace {

// A set of 30 one-pixel combinations; the part of combination 7 is in no layer set.
void write_set() {
  write_file("part.bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
  write_file("part+description.txt", hot_spot(0, 0));
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
  for (int i = 0; i < 30; ++i)
    xml += "<meta id=\"" + std::to_string(i) + "\" src=\"" + (i == 7 ? "./part.png" : "part.png") +
           "\"/>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></meta></meta></root>");
  write_file("layers.xml",
             std::string("<root><layerset><layer src=\"part.png\" z=\"0\"/></layerset></root>"));
}

const char kErase[] = "\r\x1b[K";
const std::string kWarning =
    "merged/A+L+1+u+h+g+7.bmp: warning: layer set not found, layer order may be wrong.";

TEST(StatusLineTest, ProgressOnATerminalStaysOutOfTheMessages) {
  ScratchFolder folder;
  write_set();
  int status = -1;
  const std::string screen =
      run_on_terminal(LAMINOR_PATH, {"-j", "2", "define.xml", "layers.xml"}, &status);
  EXPECT_EQ(status, 0);
  // The line counts the combinations of the whole walk.
  EXPECT_NE(screen.find("[1/30]"), std::string::npos) << screen;
  // The warning starts on an erased line and ends its own line (the terminal turns "\n" into
  // "\r\n").
  const size_t warning = screen.find(kWarning);
  ASSERT_NE(warning, std::string::npos);
  EXPECT_EQ(screen.substr(warning - 4, 4), kErase);
  EXPECT_EQ(screen.substr(warning + kWarning.size(), 2), "\r\n");
  // The line is erased before the summary, which is the last thing on the screen.
  const size_t last_erase = screen.rfind(kErase);
  ASSERT_NE(last_erase, std::string::npos);
  EXPECT_TRUE(screen.substr(last_erase + 4).starts_with("laminor: 30 pictures written, "))
      << screen.substr(last_erase);
  EXPECT_TRUE(screen.ends_with(" s\r\n"));
}

// The summary's size is the bytes of the picture files on disk in the format written: for BMP
// 30 files of 54 header bytes and one 4-byte pixel (1740 bytes); for PNG whatever the encoder
// made of them, as the file system tells; thumbnails and the gallery page are not pictures.
TEST(StatusLineTest, TheSummaryCountsTheBytesOfThePictureFilesWritten) {
  const struct {
    std::vector<std::string> options;
    const char* extension;
  } cases[] = {
      {{}, ".bmp"},
      {{"--format=png"}, ".png"},
      {{"--format=png", "--gallery"}, ".png"},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    write_set();
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
    int status = -1;
    const std::string screen = run_on_terminal(LAMINOR_PATH, arguments, &status);
    EXPECT_EQ(status, 0);
    uint64_t on_disk = 0;
    int pictures = 0;
    for (const auto& entry : std::filesystem::directory_iterator("merged")) {
      if (entry.is_regular_file() && entry.path().extension() == c.extension) {
        on_disk += entry.file_size();
        ++pictures;
      }
    }
    EXPECT_EQ(pictures, 30);
    if (c.options.empty()) {
      EXPECT_EQ(on_disk, 30u * (54 + 4));
    }
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        screen, found,
        std::regex(
            "laminor: 30 pictures written, 0 up to date, ([0-9]+) bytes, in [0-9.]+ s\r\n$")))
        << screen;
    EXPECT_EQ(found[1].str(), std::to_string(on_disk)) << c.extension;
  }
}

TEST(StatusLineTest, QuietTerminalsAndRedirectedErrorsGetOnlyTheMessages) {
  ScratchFolder folder;
  write_set();
  int status = -1;
  EXPECT_EQ(run_on_terminal(LAMINOR_PATH, {"-q", "define.xml", "layers.xml"}, &status),
            kWarning + "\r\n");
  // Standard error to a file: exactly the designed bytes.
  const ProcessResult redirected = run_process(LAMINOR_PATH, {"define.xml", "layers.xml"});
  EXPECT_EQ(redirected.err, kWarning + "\n");
}

// --progress in a script ends with the summary as a terminal does, and an update that finds
// everything up to date says so, on a terminal and with --progress.
TEST(StatusLineTest, ProgressAndNoOpUpdatesEndWithTheSummary) {
  ScratchFolder folder;
  write_set();
  const ProcessResult progress =
      run_process(LAMINOR_PATH, {"--progress", "-u", "define.xml", "layers.xml"});
  EXPECT_EQ(progress.status, 0);
  EXPECT_NE(progress.err.find("laminor: 30 pictures written, 0 up to date, "), std::string::npos)
      << progress.err;
  const ProcessResult again =
      run_process(LAMINOR_PATH, {"--progress", "-u", "define.xml", "layers.xml"});
  EXPECT_NE(again.err.find("laminor: 0 pictures written, 30 up to date, "), std::string::npos)
      << again.err;
  int status = -1;
  const std::string screen =
      run_on_terminal(LAMINOR_PATH, {"-u", "define.xml", "layers.xml"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(screen.find("laminor: 0 pictures written, 30 up to date, "), std::string::npos)
      << screen;
}

TEST(StatusLineTest, ATerminalIsToldWhenNoCombinationIsFound) {
  ScratchFolder folder;
  write_file("define.xml", std::string("<root><meta class=\"person\" id=\"A\"/></root>"));
  write_file("layers.xml", std::string("<root/>"));
  int status = -1;
  const std::string screen = run_on_terminal(LAMINOR_PATH, {"define.xml", "layers.xml"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(
      screen.starts_with("laminor: define.xml holds no combination: it needs meta "
                         "elements of class "))
      << screen;
}

}  // namespace
