// laminor --strict in a script: a run that wrote everything but met one of the usual mistakes
// names it on standard error in the check's form and ends with status 1; a clean set is silent
// with status 0, a failure keeps status 255, and pictures an update leaves in place are covered.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "laminor/layer_fixture.h"

namespace {

// Pose 1 with a default veil over parts 0, 1 and 2, in one layer set. `extra` goes into the
// pose beside its outfit, `parts` after part 2, `poses` after pose 1.
void write_set(const std::string& extra = "", const std::string& parts = "",
               const std::string& poses = "") {
  for (const char* name : {"p0", "p1", "p2", "veil"}) {
    write_file(std::string(name) + ".bmp", bmp_file({{{10, 20, 30, 255}, {5, 5, 5, 128}}}, 4));
    write_file(std::string(name) + "+description.txt", hot_spot(0, 0));
  }
  write_file("define.xml",
             "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">"
             "<meta class=\"ポーズ\" id=\"1\">"
             "<meta class=\"veil\" default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta>" +
                 extra +
                 "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">"
                 "<meta id=\"0\" src=\"p0.png\"/><meta id=\"1\" src=\"p1.png\"/>"
                 "<meta id=\"2\" src=\"p2.png\"/>" +
                 parts + "</meta></meta></meta></meta>" + poses + "</meta></meta></root>");
  write_file("layers.xml",
             std::string("<root><layerset><layer src=\"p0.png\" z=\"0\"/><layer src=\"p1.png\" "
                         "z=\"0\"/><layer src=\"p2.png\" z=\"0\"/><layer src=\"veil.png\" "
                         "z=\"5\"/></layerset></root>"));
}

ProcessResult run(std::vector<std::string> options) {
  options.insert(options.end(), {"define.xml", "layers.xml"});
  return run_process(LAMINOR_PATH, options, kUtf8Locale);
}

TEST(RunStrictTest, EachPlantedMistakeIsNamedAndEndsWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    int status;
    std::string named;  // a part of the line that names it
  };
  const Case kCases[] = {
      {"a clean set", [] { write_set(); }, 0, ""},
      {"a misspelt class word", [] { write_set("", "", "<meta class=\"ポース\" id=\"2\"/>"); }, 1,
       "define.xml:1: warning: class \"ポース\" is not \"ポーズ\""},
      {"a default that names no child",
       [] {
         write_set("<meta class=\"hat\" default=\"x\"><meta id=\"y\" src=\"p0.png\"/></meta>");
       },
       1, "warning: default \"x\" names no child"},
      {"a marker line misspelt",
       [] {
         write_set();
         write_file("p1+description.txt", std::string("layer\n#hotspot\n0,0\n"));
       },
       1, "p1+description.txt has no line \"#hot-spot\""},
      {"an output name used twice", [] { write_set("", "<meta id=\"1\" src=\"p2.png\"/>"); }, 1,
       "output name already used"},
      {"straight alpha taken as premultiplied",
       [] {
         write_set();
         write_file("veil.bmp", bmp_file({std::vector<Pixel>(8, {10, 10, 200, 60})}, 4));
       },
       1, "looks like straight alpha"},
      {"a missing description file",
       [] {
         write_set();
         std::filesystem::remove("p2+description.txt");
       },
       255, "error: p2+description.txt: cannot open the description file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    c.plant();
    const ProcessResult result = run({"--strict"});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.named.empty())
      EXPECT_EQ(result.err, "");
    else
      EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    // Without the option the run says nothing of it and ends as designed.
    const ProcessResult plain = run({});
    EXPECT_EQ(plain.status, c.status == 255 ? 255 : 0);
    EXPECT_EQ(plain.err.find("warning:"), std::string::npos) << plain.err;
  }
}

// An update that finds every picture up to date still names what the check finds in them.
TEST(RunStrictTest, PicturesAnUpdateLeavesInPlaceAreCovered) {
  ScratchFolder folder;
  write_set("", "<meta id=\"1\" src=\"p2.png\"/>");
  ASSERT_EQ(run({"-u"}).status, 0);
  const ProcessResult again = run({"-u", "--strict"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("output name already used"), std::string::npos) << again.err;
}

}  // namespace
