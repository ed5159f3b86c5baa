// Whether a combination reads this run's own output: decided from where its files land, links
// followed, even to composites that are not written yet.

#include "laminor/render/own_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/code_page_guard.h"
#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Only the folder of the output name, "merged", matters to these tests, and no test creates
// out.bmp itself. All paths are relative, so a plan means something only while the working folder
// is the one the links were made in.
CombinationPlan plan_of(const std::string& part, const std::vector<std::string>& layers = {}) {
  CombinationPlan plan;
  plan.output_name = "merged/out.bmp";
  plan.part_source = part;
  plan.layers = layers;
  return plan;
}

TEST(OwnOutputTest, FilesThatLandInTheOutputFolderAreItsOutput) {
  CodePageGuard code_page(CodePage::utf8);
  ScratchFolder folder;
  fs::create_directories("merged/sub");
  fs::create_directories("layers");
  fs::create_directories("elsewhere");
  ::write_file("layers/plain.bmp", std::string("BM"));
  ::write_file("layers/plain+description.txt", hot_spot(0, 0));
  ::write_file("elsewhere/real.bmp", std::string("BM"));
  // The picture itself, a variant, the description file, a chain of links, a link to a
  // composite not yet written in a folder not yet made, a linked folder.
  fs::create_symlink("../merged/a.bmp", "layers/direct.bmp");
  // A relative target is resolved from the link's own folder, so "../merged" climbs out of
  // "layers" first. The target need not exist: "merged" holds nothing but "sub" here.
  fs::create_symlink("../merged/b+x1y2.bmp", "layers/variant+x1y2.bmp");
  fs::create_symlink("../merged/c+description.txt", "layers/described+description.txt");
  // This link is made before hop.bmp exists. Followed in full, chain.bmp leads to hop.bmp and from
  // there to merged/d.bmp, by an absolute path.
  fs::create_symlink("hop.bmp", "layers/chain.bmp");
  fs::create_symlink(fs::absolute("merged/d.bmp"), "layers/hop.bmp");
  fs::create_symlink("../merged/new/e.bmp", "layers/deep.bmp");
  fs::create_symlink("../elsewhere/real.bmp", "layers/away.bmp");
  // This link sits beside "merged", so its target has no "../"; linked/x.png lands at
  // merged/sub/x.png.
  fs::create_symlink("merged/sub", "linked");
  // Each of the two names the other, so following them never reaches a file; the check has to stop
  // and answer false.
  fs::create_symlink("loop2.bmp", "layers/loop1.bmp");
  fs::create_symlink("loop1.bmp", "layers/loop2.bmp");
  struct Case {
    const char* what;
    std::string source;
    bool own;
  };
  // Sources end in .png while the files on disk are .bmp, so testing the literal source path for a
  // link would find none of the picture links.
  const Case kCases[] = {
      {"a plain file outside", "layers/plain.png", false},
      {"a link to a file outside", "layers/away.png", false},
      {"the picture is a link to a composite", "layers/direct.png", true},
      {"a variant is a link to a composite", "layers/variant.png", true},
      {"the description file is a link into the output", "layers/described.png", true},
      {"a chain of links ends there", "layers/chain.png", true},
      {"a link to a composite in a folder to come", "layers/deep.png", true},
      {"a source in a folder linked into the output", "linked/x.png", true},
      {"a source in the output folder", "merged/sub/y.png", true},
      {"links in a loop lead nowhere", "layers/loop1.png", false},
      {"a name that only starts like a link", "layers/direct2.png", false},
  };
  for (const Case& c : kCases) {
    OwnOutputCheck check;
    EXPECT_EQ(check.reads_own_output(plan_of(c.source)), c.own) << c.what;
    // The part and the first layer are the plain file, which gives false alone, so a true answer
    // can come only from the last layer.
    OwnOutputCheck as_layer;
    EXPECT_EQ(
        as_layer.reads_own_output(plan_of("layers/plain.png", {"layers/plain.png", c.source})),
        c.own)
        << c.what << ", as a layer";
  }
}

// "merged" is never created here, so the same link that counts as own output in the test above
// must give false.
TEST(OwnOutputTest, WithoutAnOutputFolderNothingIsItsOutput) {
  CodePageGuard code_page(CodePage::utf8);
  ScratchFolder folder;
  fs::create_directories("layers");
  fs::create_symlink("../merged/a.bmp", "layers/direct.bmp");
  OwnOutputCheck check;
  EXPECT_FALSE(check.reads_own_output(plan_of("layers/direct.png")));
}

}  // namespace
