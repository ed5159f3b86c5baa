// laminor --check run on sets with planted mistakes: each is named once, at the line of the
// element it comes from, in document order, and nothing is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "common/terminal_runner.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

// One line of the check's output as the tests compare it: document, line and kind.
using Found = std::tuple<std::string, long, std::string>;

std::vector<Found> found_lines(const std::string& out) {
  std::vector<Found> found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos)
      end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    const size_t third = line.find(':', second + 1);
    if (first == std::string::npos || second == std::string::npos || third == std::string::npos) {
      ADD_FAILURE() << "not a check line: " << line;
      continue;
    }
    found.emplace_back(line.substr(0, first), std::stol(line.substr(first + 1, second - first - 1)),
                       line.substr(second + 2, third - second - 2));
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// Part pictures and layers: premultiplied 32-bit PNG files, each with its description file.
void write_layer(const std::string& name, uint8_t colour = 40) {
  write_file(name + "+description.txt", hot_spot(0, 0));  // makes the folder too
  write_png_file(name + ".png", {{{colour, colour, colour, 255}, {20, 20, 20, 60}}});
}

// The definition document with one mistake on each marked line; the numbers are the lines.
const std::vector<std::string> kPlantedDefinition = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",                                          // 1
    "<!DOCTYPE root [",                                                                    // 2
    "<!ENTITY badpose '<meta class=\"ﾎﾟｰｽﾞ\" id=\"e\"/>'>",                                // 3
    "]>",                                                                                  // 4
    "<root>",                                                                              // 5
    "<meta class=\"人物\" id=\"A\">",                                                      // 6
    " <meta class=\"サイズ\" id=\"L\">",                                                   // 7
    "  <meta class=\"ポーズ\" id=\"1\">",                                                  // 8
    "   <meta class=\"hat\" default=\"pnik\"><meta id=\"pink\" src=\"hat.png\"/></meta>",  // 9
    "   <meta class=\"veil\" default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta>",      // 10
    "   <meta class=\"服装\" id=\"u\">",                                                   // 11
    "    <meta class=\"coat\" default=\"c\"><meta id=\"c\" src=\"p0.png\"/></meta>",       // 12
    "    <meta class=\"髪型\" id=\"h\">",                                                  // 13
    "     <meta class=\"g\">",                                                             // 14
    "      <meta id=\"0\" src=\"p0.png\"/>",                                               // 15
    "      <meta id=\"1\" src=\"nopicture.png\"/>",                  // 16: no picture
    "      <meta id=\"2\" src=\"nodescription.png\"/>",              // 17: no description
    "      <meta id=\"3\" src=\"photo.png\"/>",                      // 18: a JPEG file
    "      <meta id=\"4\" src=\"nohotspot.png\"/>",                  // 19: "#hotspot"
    "      <meta id=\"5\" src=\"sub\\p5.png\"/>",                    // 20: "sub/p5.png" in the set
    "      <meta id=\"0\" src=\"p0.png\"/>",                         // 21: id 0 again
    "      <!-- <meta class=\"ポース\" id=\"in-comment\"/> -->",     // 22
    "      <![CDATA[ <meta class=\"ポース\" id=\"in-cdata\"/> ]]>",  // 23
    "     </meta>",                                                  // 24
    "    </meta>",                                                   // 25
    "   </meta>",                                                    // 26
    "   <meta class=\"服装\" id=\"bare\"/>",                         // 27: no hairstyle
    "  </meta>",                                                     // 28
    "  <meta class=\"ポース\" id=\"2\"/>",                           // 29: misspelt pose
    "  &badpose;",                                                   // 30: half-width pose
    " </meta>",                                                      // 31
    " <meta class=\"Sizes\" id=\"S\"/>",                             // 32: English
    "</meta>",                                                       // 33
    "</root>",                                                       // 34
};

void write_planted_set() {
  for (const char* name : {"p0", "sub/p5", "hat"})
    write_layer(name);
  // Straight colour: red 200 over alpha 60 in most partly transparent pixels.
  std::vector<Pixel> veil(50, {10, 10, 200, 60});
  write_png_file("veil.png", {veil});
  write_file("veil+description.txt", hot_spot(0, 0));
  write_file("nopicture+description.txt", hot_spot(0, 0));
  write_png_file("nodescription.png", {{{1, 2, 3, 255}}});
  write_file("photo.png", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11));
  write_file("photo+description.txt", hot_spot(0, 0));
  write_png_file("nohotspot.png", {{{1, 2, 3, 255}}});
  write_file("nohotspot+description.txt", "a hat\n#hotspot\n3,4\n");
  write_file("define.xml", joined(kPlantedDefinition));
  write_file("layers.xml", joined({
                               "<root>",                                        // 1
                               " <layerset>",                                   // 2
                               "  <layer src=\"p0.png\" z=\"0\"/>",             // 3
                               "  <layer src=\"nopicture.png\" z=\"0\"/>",      // 4
                               "  <layer src=\"nodescription.png\" z=\"0\"/>",  // 5
                               "  <layer src=\"photo.png\" z=\"0\"/>",          // 6
                               "  <layer src=\"nohotspot.png\" z=\"0\"/>",      // 7
                               "  <layer src=\"sub/p5.png\" z=\"0\"/>",         // 8
                               " </layerset>",                                  // 9
                               "</root>",                                       // 10
                           }));
}

TEST(RunCheckTest, EveryPlantedMistakeAtTheLineOfItsElement) {
  ScratchFolder folder;
  write_planted_set();
  const std::vector<Found> expected = {
      {"define.xml", 9, "warning"},   // default "pnik" names no child
      {"define.xml", 10, "warning"},  // veil.png looks like straight alpha
      {"define.xml", 12, "warning"},  // a default under an outfit is never read
      {"define.xml", 16, "error"},    // nopicture.png cannot be opened
      {"define.xml", 17, "error"},    // nodescription+description.txt cannot be opened
      {"define.xml", 18, "error"},    // photo.png is a JPEG file
      {"define.xml", 19, "warning"},  // no "#hot-spot", line 2 reads "#hotspot"
      {"define.xml", 20, "warning"},  // no set holds sub\p5.png, set 1 holds sub/p5.png
      {"define.xml", 21, "warning"},  // the output name of line 15 again
      {"define.xml", 27, "warning"},  // an outfit without a hairstyle
      {"define.xml", 29, "warning"},  // "ポース" is not "ポーズ"
      {"define.xml", 30, "warning"},  // "ﾎﾟｰｽﾞ" in half-width katakana, through the entity
      {"define.xml", 32, "warning"},  // "Sizes" in English
  };
  for (const char* jobs : {"-j1", "-j8"}) {
    const ProcessResult run =
        run_process(LAMINOR_PATH, {"--check", jobs, "define.xml", "layers.xml"});
    EXPECT_EQ(found_lines(run.out), expected) << run.out;
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "");
  }
  const std::string out =
      run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"}, kUtf8Locale).out;
  // The messages name the file and what to do.
  for (const char* part :
       {"define.xml:18: error: ./photo.png is a JPEG file, not a picture laminor reads: save it "
        "as PNG\n",
        "define.xml:20: warning: no layer set holds src \"sub\\p5.png\", but layer set 1 holds "
        "\"sub/p5.png\" (layers.xml:8), which differs only in separators",
        "nohotspot+description.txt has no line \"#hot-spot\"; line 2 reads \"#hotspot\"",
        "nopicture.png: cannot open the picture of src \"nopicture.png\" (No such file or "
        "directory)",
        "merged/A+L+1+u+h+g+0.bmp: output name already used on line 15; a run keeps the last "
        "combination of that name (line 21)",
        "default \"pnik\" names no child (the ids are \"pink\")", "try --straight-alpha"})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  EXPECT_EQ(out.find("in-comment"), std::string::npos);
  EXPECT_FALSE(fs::exists("merged"));  // The check creates nothing.
}

TEST(RunCheckTest, OptionsNarrowAndChangeWhatIsChecked) {
  ScratchFolder folder;
  write_planted_set();
  // --only leaves the files of the other combinations alone; the documents are still checked.
  ProcessResult run =
      run_process(LAMINOR_PATH, {"--check", "--only=*+g+1", "define.xml", "layers.xml"});
  std::vector<Found> found = found_lines(run.out);
  EXPECT_NE(std::find(found.begin(), found.end(), Found{"define.xml", 16, "error"}), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), Found{"define.xml", 18, "error"}), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), Found{"define.xml", 29, "warning"}), found.end());
  // With --straight-alpha the veil is taken as it is.
  run = run_process(LAMINOR_PATH, {"--check", "--straight-alpha", "define.xml", "layers.xml"});
  EXPECT_EQ(run.out.find("straight"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("define.xml:9: warning"), std::string::npos);
  // The root's alpha="straight" is read as a run reads it, as the option is.
  std::string straight = joined(kPlantedDefinition);
  const size_t root = straight.find("<root>");
  ASSERT_NE(root, std::string::npos);
  straight.insert(root + 5, " alpha=\"straight\"");
  write_file("declared.xml", straight);
  run = run_process(LAMINOR_PATH, {"--check", "declared.xml", "layers.xml"});
  EXPECT_EQ(run.out.find("straight alpha"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("declared.xml:9: warning"), std::string::npos) << run.out;
}

TEST(RunCheckTest, StatusSaysWhatWasFound) {
  ScratchFolder folder;
  write_layer("p0");
  const std::string layers = "<root><layerset><layer src=\"p0.png\" z=\"0\"/></layerset></root>\n";
  write_file("layers.xml", layers);
  const std::string clean =
      "<root>\n<meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
      "class=\"ポーズ\" "
      "id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">"
      "<meta id=\"0\" src=\"p0.png\"/></meta></meta></meta></meta></meta></meta>\n</root>\n";
  write_file("define.xml", clean);
  ProcessResult run = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // No combination at all: a warning at the root element, status 1.
  write_file("empty.xml",
             "<?xml version=\"1.0\"?>\n\n<root>\n<meta class=\"人\" id=\"A\"/>\n</root>\n");
  run = run_process(LAMINOR_PATH, {"--check", "empty.xml", "layers.xml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(found_lines(run.out),
            (std::vector<Found>{{"empty.xml", 3, "warning"}, {"empty.xml", 4, "warning"}}))
      << run.out;
  // A document that does not parse is reported as a run reports it.
  write_file("broken.xml", "<root>\n<meta>\n</root>\n");
  run = run_process(LAMINOR_PATH, {"--check", "broken.xml", "layers.xml"});
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.err.starts_with("Cannot parse broken.xml: ")) << run.err;
}

// One layer set per pose, a part shared by both poses: the first set that holds it stacks it in
// both, so a second set that orders its layers otherwise is named, with the one that decides.
TEST(RunCheckTest, ASecondLayerSetThatWouldStackOtherwiseIsNamed) {
  ScratchFolder folder;
  for (const char* name : {"face", "hat", "veil"})
    write_layer(name);
  auto pose = [](const char* id) {
    return std::string("<meta class=\"ポーズ\" id=\"") + id +
           "\"><meta class=\"hat\" default=\"h\"><meta id=\"h\" src=\"hat.png\"/></meta>"
           "<meta class=\"veil\" default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta>"
           "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">"
           "<meta id=\"0\" src=\"face.png\"/></meta></meta></meta></meta>\n";
  };
  write_file("define.xml",
             "<root>\n<meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">\n" +
                 pose("1") + pose("2") + "</meta></meta>\n</root>\n");
  auto set = [](int hat, int veil) {
    return "<layerset><layer src=\"face.png\" z=\"0\"/><layer src=\"hat.png\" z=\"" +
           std::to_string(hat) + "\"/><layer src=\"veil.png\" z=\"" + std::to_string(veil) +
           "\"/></layerset>\n";
  };
  // Line 2: hat under veil; line 3: the same order in other numbers; line 4: veil under hat.
  write_file("layers.xml", "<root>\n" + set(10, 20) + set(1, 2) + set(30, 5) + "</root>\n");
  const ProcessResult run = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(found_lines(run.out), (std::vector<Found>{{"layers.xml", 4, "warning"}})) << run.out;
  EXPECT_NE(run.out.find("the layer set at line 2 holds it first and alone decides"),
            std::string::npos)
      << run.out;
}

TEST(RunCheckTest, TheSamplesCheckClean) {
  ScratchFolder folder;
  const fs::path samples = fs::path(TEST_DATA_DIR) / ".." / ".." / "samples";
  for (const char* name : {"bs_define.xml", "bs_layer_files.xml", "layers"})
    fs::copy(samples / name, name, fs::copy_options::recursive);
  ASSERT_EQ(run_process(BLURBEX_PATH, {"layers/sora/S/shoes.eri"}).status, 0);
  for (const char* locale : {kShiftJisLocale, kUtf8Locale}) {
    const ProcessResult run =
        run_process(LAMINOR_PATH, {"--check", "bs_define.xml", "bs_layer_files.xml"}, locale);
    EXPECT_EQ(run.status, 0) << locale;
    EXPECT_EQ(run.out, "") << locale;
    EXPECT_EQ(run.err, "") << locale;
  }
  EXPECT_FALSE(fs::exists("merged"));
}

// The layered samples read defaults at every level, the ones under a hairstyle among them: in
// their model none of those is a mistake.
TEST(RunCheckTest, TheLayeredSamplesCheckClean) {
  ScratchFolder folder;
  const fs::path samples = fs::path(TEST_DATA_DIR) / ".." / ".." / "samples" / "layered";
  for (const char* name : {"bs_define.xml", "bs_layer_files.xml", "layers"})
    fs::copy(samples / name, name, fs::copy_options::recursive);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator("layers")) {
    if (entry.path().extension() == ".eri") {
      ASSERT_EQ(run_process(BLURBEX_PATH, {entry.path().string()}).status, 0);
    }
  }
  const ProcessResult run =
      run_process(LAMINOR_PATH, {"--check", "bs_define.xml", "bs_layer_files.xml"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// The definition of the names test: one part of each id, under the parts group on line 3 on.
std::string names_definition(const std::vector<std::string>& ids) {
  std::vector<std::string> lines = {
      "<root>",
      "<meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">"};
  for (const std::string& id : ids)
    lines.push_back("<meta id=\"" + id + "\" src=\"p0.png\"/>");
  lines.push_back("</meta></meta></meta></meta></meta></meta>");
  lines.push_back("</root>");
  return joined(lines);
}

// Output names that a run could not create are errors at their part's line: a folder that an
// id's separator makes (a run makes none below merged/) and a name past the file-name limit.
// On a terminal a name's control characters are shown escaped, as a run shows them; a report
// that cannot be written says so.
TEST(RunCheckTest, NamesARunCannotCreateAreErrorsShownAsARunShowsThem) {
  ScratchFolder folder;
  write_layer("p0");
  write_file("layers.xml", "<root><layerset><layer src=\"p0.png\" z=\"0\"/></layerset></root>\n");
  const std::string long_id(300, 'x');
  write_file("define.xml", names_definition({"sub/0", long_id, "ok"}));
  const std::string stem = "merged/A+L+1+u+h+g+";
  ProcessResult run = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "define.xml:3: error: " + stem + "sub/0.bmp: cannot be created: folder " +
                         stem + "sub/ is not there, and a run makes no folder below merged/\n" +
                         "define.xml:4: error: " + stem + long_id +
                         ".bmp: cannot be created: a part of the name is 316 bytes long, longer "
                         "than the file-name limit of 255\n");
  fs::create_directories(stem + "sub");
  run = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"});
  EXPECT_EQ(run.out.find(":3:"), std::string::npos) << run.out;  // The folder is there now.

  // A part id with a carriage return and DEL: a problem names it (here its folder), escaped on
  // a terminal, as a run shows it, and as it is elsewhere.
  write_file("define.xml", names_definition({"a&#x0D;b&#x7F;/0"}));
  int status = 0;
  const std::string screen =
      run_on_terminal(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"}, &status, kUtf8Locale);
  EXPECT_EQ(status, 255);
  EXPECT_NE(screen.find("folder " + stem + "a\\x0Db\\x7F/ is not there"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find('\x7F'), std::string::npos) << screen;
  run = run_process(LAMINOR_PATH, {"--check", "define.xml", "layers.xml"}, kUtf8Locale);
  EXPECT_NE(run.out.find("folder " + stem + "a\rb\x7F/ is not there"), std::string::npos);

  // The report on a full standard output: the failed write is said, status 255.
  run = run_process(
      "/bin/sh", {"-c", std::string(LAMINOR_PATH) + " --check define.xml layers.xml >/dev/full"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Could not write standard output (No space left on device)\n");
}

}  // namespace
