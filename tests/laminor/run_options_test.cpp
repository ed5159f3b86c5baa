// laminor run with its options: what the help, the version and wrong use print, and what
// each option does to a run.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "laminor/layer_fixture.h"

namespace {

TEST(OptionsTest, WhatThePeopleAtATerminalSee) {
  const std::string usage =
      "laminor: composites layered character artwork into one BMP picture per combination in "
      "merged/\nusage: " LAMINOR_PATH " <bs_define.xml> <bs_layer_files.xml>\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out_start, err;
  };
  const Case kCases[] = {
      {{"--version"}, 0, "laminor 1.0.0\n", ""},
      {{"--help"},
       0,
       "usage: " LAMINOR_PATH " [OPTION]... <bs_define.xml> <bs_layer_files.xml>\n",
       ""},
      {{"-h", "anything"}, 0, "usage: ", ""},
      {{}, 255, "", usage},
      {{"--frobnicate", "d.xml", "l.xml"},
       255,
       "",
       usage + LAMINOR_PATH ": unknown option --frobnicate\n"},
  };
  for (const Case& c : kCases) {
    const ProcessResult run = run_process(LAMINOR_PATH, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
  // The help names every option.
  const std::string help = run_process(LAMINOR_PATH, {"--help"}).out;
  for (const char* option :
       {"--jobs",           "--cache-size", "--canvas-memory",   "--max-combinations",
        "--quiet",          "--progress",   "--keep-going",      "--update",
        "--only",           "--list",       "--check",           "--shard",
        "--straight-alpha", "--format",     "--png-level",       "--gallery",
        "--manifest",       "--trim",       "--merge-manifests", "--version"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace

// The options of a run, on a small set: part pictures p0 to p3 (one-pixel, 3 bytes) under one
// pose whose default layers are "veil" (4 bytes) and "dot", four combinations in all.
namespace {

namespace fs = std::filesystem;

void write_set() {
  for (int i = 0; i < 4; ++i) {
    write_file("p" + std::to_string(i) + ".bmp",
               bmp_file({{{static_cast<uint8_t>(10 * i), 0, 0, 255}}}, 3));
    write_file("p" + std::to_string(i) + "+description.txt", hot_spot(0, 0));
  }
  write_file("veil.bmp", bmp_file({{{100, 50, 25, 128}}}, 4));
  write_file("veil+description.txt", hot_spot(0, 0));
  write_file("dot.bmp", bmp_file({{{0, 0, 0, 0}}}, 4));
  write_file("dot+description.txt", hot_spot(0, 0));
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\"><meta default=\"v\"><meta id=\"v\" src=\"veil.png\"/></meta><meta default=\"d\">"
      "<meta id=\"d\" src=\"dot.png\"/></meta><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" "
      "id=\"h\"><meta class=\"g\">";
  for (int i = 0; i < 4; ++i)
    xml += "<meta id=\"" + std::to_string(i) + "\" src=\"p" + std::to_string(i) + ".png\"/>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></meta></meta></root>");
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p0.png\" z=\"0\"/><layer "
                                       "src=\"p1.png\" z=\"0\"/><layer src=\"p2.png\" z=\"0\"/>"
                                       "<layer src=\"p3.png\" z=\"0\"/></layerset></root>"));
}

ProcessResult run(std::vector<std::string> options) {
  options.push_back("define.xml");
  options.push_back("layers.xml");
  return run_process(LAMINOR_PATH, options);
}

std::string picture(int part) {
  return "merged/A+L+1+u+h+g+" + std::to_string(part) + ".bmp";
}

// The modification times of the four pictures.
std::vector<fs::file_time_type> times() {
  std::vector<fs::file_time_type> result;
  for (int i = 0; i < 4; ++i)
    result.push_back(fs::last_write_time(picture(i)));
  return result;
}

TEST(DriverOptionsTest, ListOnlyAndShardSelectCombinations) {
  ScratchFolder folder;
  write_set();
  ProcessResult listed = run({"--list", "--only=*+[12]", "--only=A+L+1+u+h+g+3"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, picture(3) + "\n");  // "[12]" is no wildcard: only * is.
  listed = run({"--list", "--only=*+?", "--only=*g+2", "--format=png"});
  EXPECT_EQ(listed.out, "merged/A+L+1+u+h+g+2.png\n");
  EXPECT_FALSE(fs::exists("merged"));  // Listing creates nothing.

  // The shards together write what the whole run writes, each picture once.
  ASSERT_EQ(run({}).status, 0);
  std::map<std::string, std::string> whole;
  for (int i = 0; i < 4; ++i)
    whole[picture(i)] = file_text(picture(i));
  fs::remove_all("merged");
  std::map<std::string, int> writers;
  for (const char* shard : {"--shard=1/3", "--shard=2/3", "--shard=3/3"}) {
    const ProcessResult listing = run({"--list", shard});
    for (size_t at = 0, end; (end = listing.out.find('\n', at)) != std::string::npos; at = end + 1)
      ++writers[listing.out.substr(at, end - at)];
    EXPECT_EQ(run({shard}).status, 0);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(writers[picture(i)], 1) << picture(i);
    EXPECT_EQ(file_text(picture(i)), whole[picture(i)]);
  }
}

TEST(DriverOptionsTest, KeepGoingRendersEveryOtherCombination) {
  ScratchFolder folder;
  write_set();
  fs::remove("p1+description.txt");
  write_file("p2.bmp", std::string("not a picture"));
  const ProcessResult stopped = run({});
  EXPECT_EQ(stopped.status, 255);
  EXPECT_EQ(stopped.err, "Could not open p1+description.txt (No such file or directory)\n");
  const ProcessResult kept = run({"-k", "-j", "4"});
  EXPECT_EQ(kept.status, 255);
  EXPECT_EQ(kept.err,
            "Could not open p1+description.txt (No such file or directory)\n"
            "laminor: that was merged/A+L+1+u+h+g+1.bmp, from src \"p1.png\" at define.xml:1\n"
            "./p2.bmp: no image reader for filetype [unknown]\n"
            "laminor: that was merged/A+L+1+u+h+g+2.bmp, from src \"p2.png\" at define.xml:1\n"
            "laminor: 2 of 4 pictures failed\n");
  EXPECT_TRUE(fs::exists(picture(0)));
  EXPECT_TRUE(fs::exists(picture(3)));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("merged"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), 2u);  // No temporary file is left.
}

TEST(DriverOptionsTest, UpdateRendersOnlyWhatChanged) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"--straight-alpha"}).status, 0);
  const auto plain = times();
  // A run without --update keeps no record of what it wrote (here, with other options): the
  // first update renders everything once, and records it.
  ASSERT_EQ(run({"-u"}).status, 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(times()[i], plain[i]) << i;
  const auto before = times();
  ASSERT_EQ(run({"-u"}).status, 0);
  EXPECT_EQ(times(), before);  // Nothing changed, nothing rendered.

  write_file("p2.bmp", bmp_file({{{99, 0, 0, 255}}}, 3));  // One part picture changes.
  ASSERT_EQ(run({"--update"}).status, 0);
  auto after = times();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(after[i] != before[i], i == 2) << i;

  // A default layer's description written again with the same bytes: nothing to render.
  const auto unchanged = times();
  write_file("dot+description.txt", hot_spot(0, 0));
  ASSERT_EQ(run({"-u"}).status, 0);
  EXPECT_EQ(times(), unchanged);

  write_file("dot+description.txt", hot_spot(1, 0));  // Now it changes: every picture uses it.
  const auto second = times();
  ASSERT_EQ(run({"-u"}).status, 0);
  after = times();
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(after[i], second[i]) << i;

  const auto third = times();
  fs::remove(picture(1));  // A missing picture is rendered.
  ASSERT_EQ(run({"-u"}).status, 0);
  ASSERT_TRUE(fs::exists(picture(1)));
  EXPECT_EQ(fs::last_write_time(picture(0)), third[0]);
}

// Shards keep their build logs with or without --update, so that an update after them (to pack
// the sheets, say) finds every picture up to date; a plain run keeps none.
TEST(DriverOptionsTest, ShardsKeepTheirLogsForTheUpdateAfterThem) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"--shard=1/2"}).status, 0);
  ASSERT_EQ(run({"--shard=2/2"}).status, 0);
  EXPECT_TRUE(fs::exists("merged/.laminor-log.1-of-2"));
  const auto before = times();
  ASSERT_EQ(run({"-u"}).status, 0);
  EXPECT_EQ(times(), before);
  fs::remove_all("merged");
  ASSERT_EQ(run({}).status, 0);
  EXPECT_FALSE(fs::exists("merged/.laminor-log"));
}

// A log of another version is not used, with one warning: its pictures are rendered again.
TEST(DriverOptionsTest, ALogOfAnotherVersionIsToldAndNotUsed) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"-u"}).status, 0);
  // Format 2, whose digests were CRC-32 and Adler-32: its records cannot be compared.
  std::string log = file_text("merged/.laminor-log");
  write_file("merged/.laminor-log", log.replace(0, log.find('\n'), "# laminor build log 2"));
  const auto before = times();
  const ProcessResult again = run({"-u"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err,
            "merged/.laminor-log: warning: a build log of another version of laminor; not used "
            "(every picture is rendered again, once)\n");
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(times()[i], before[i]) << i;
}

// An update takes from the documents only what a picture uses: an edit that changes no picture's
// stack renders nothing, one that changes how every layer is taken renders everything, and a
// layer set that orders a picture's layers otherwise renders that picture; an option that
// changes none of their bytes renders nothing.
TEST(DriverOptionsTest, UpdateTakesFromTheDocumentsOnlyWhatAPictureUses) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"-u"}).status, 0);
  const auto before = times();
  std::string define = file_text("define.xml");
  write_file("define.xml",
             define.replace(define.find("<root>"), 6, "<root><!-- the first pose -->\n"));
  ASSERT_EQ(run({"-u"}).status, 0);
  EXPECT_EQ(times(), before);

  std::string layers = file_text("layers.xml");
  write_file("layers.xml", layers.replace(layers.find("</layerset>"), 11,
                                          "<layer src=\"veil.png\" z=\"5\"/></layerset>"));
  ASSERT_EQ(run({"-u"}).status, 0);  // The veil, z 5, now goes over the dot (z 0).
  const auto reordered = times();
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(reordered[i], before[i]) << i;

  define = file_text("define.xml");
  write_file("define.xml", define.replace(define.find("<root>"), 6, "<root alpha=\"straight\">"));
  ASSERT_EQ(run({"-u"}).status, 0);
  const auto straight = times();
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(straight[i], reordered[i]) << i;
  // Options that reach no picture's bytes: --straight-alpha where the root says so already,
  // --trim on composites without alpha (the parts hold 3 bytes), --png-level on BMP files.
  ASSERT_EQ(run({"-u", "--straight-alpha", "--trim", "--png-level=small"}).status, 0);
  EXPECT_EQ(times(), straight);
}

// Layer colour 100 at alpha 128 over a black 3-byte part: premultiplied, it is first made
// straight (100 / (128 / 255.0) = 199.2, so 199) and then blended (199 x 128 / 255 = 99.9, so
// 99); taken as straight, it is blended as it is (100 x 128 / 255 = 50.2, so 50).
TEST(DriverOptionsTest, StraightAlphaLayersAreNotUnpremultiplied) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({}).status, 0);
  EXPECT_EQ(read_written_bmp(picture(0)).at(0, 0)[0], 99);
  ASSERT_EQ(run({"--straight-alpha"}).status, 0);
  EXPECT_EQ(read_written_bmp(picture(0)).at(0, 0)[0], 50);
}

}  // namespace

namespace {

// Every shard of a split run writes the same page, listing the whole walk, and the thumbnails
// of what it renders; an up-to-date picture whose thumbnail is missing gets its thumbnail and
// is not written again.
TEST(DriverOptionsTest, GalleryPagesOfShardsAndUpdates) {
  ScratchFolder folder;
  write_set();
  ASSERT_EQ(run({"--gallery", "--format=png", "--shard=1/2"}).status, 0);
  const std::string first_page = file_text("merged/index.html");
  ASSERT_EQ(run({"--gallery", "--format=png", "--shard=2/2"}).status, 0);
  EXPECT_EQ(file_text("merged/index.html"), first_page);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "A+L+1+u+h+g+" + std::to_string(i);
    const std::string link = "A%2BL%2B1%2Bu%2Bh%2Bg%2B" + std::to_string(i) + ".png";
    EXPECT_NE(first_page.find("href=\"" + link + "\""), std::string::npos) << name;
    EXPECT_TRUE(fs::exists("merged/" + name + ".png")) << name;
    EXPECT_TRUE(fs::exists("merged/thumbnails/" + name + ".png")) << name;
  }

  // An update that records what it writes, then a thumbnail lost: only it is made again.
  ASSERT_EQ(run({"--gallery", "--format=png", "-u"}).status, 0);
  const auto picture_time = fs::last_write_time("merged/A+L+1+u+h+g+2.png");
  fs::remove("merged/thumbnails/A+L+1+u+h+g+2.png");
  ASSERT_EQ(run({"--gallery", "--format=png", "-u"}).status, 0);
  EXPECT_TRUE(fs::exists("merged/thumbnails/A+L+1+u+h+g+2.png"));
  EXPECT_EQ(fs::last_write_time("merged/A+L+1+u+h+g+2.png"), picture_time);
}

}  // namespace
