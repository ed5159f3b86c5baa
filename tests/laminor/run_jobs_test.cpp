// laminor run with many workers against runs on one thread: every file, both streams and the
// status must be the same, whatever the sets hold (failures at any point of the walk included).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "laminor/layer_fixture.h"
#include "laminor/small_disk.h"

namespace {

namespace fs = std::filesystem;

struct SetRun {
  ProcessResult process;
  std::map<std::string, std::string> files;
};

// Runs laminor with `options` on a copy of the set in `set`, with merged/ on a small disk of
// `disk_size` (mount's words) unless that is empty.
SetRun run_copy(const fs::path& set, const std::string& copy_name,
                const std::vector<std::string>& options, const std::string& disk_size = "") {
  const fs::path copy = set.parent_path() / copy_name;
  fs::remove_all(copy);
  fs::copy(set, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path previous = fs::current_path();
  fs::current_path(copy);
  std::vector<std::string> arguments = options;
  arguments.push_back("define.xml");
  arguments.push_back("layers.xml");
  SetRun run;
  {
    std::optional<SmallDisk> disk;
    if (!disk_size.empty()) {
      disk.emplace("merged", disk_size);
      EXPECT_TRUE(disk->mounted()) << disk->error();
    }
    run.process = run_process(LAMINOR_PATH, arguments);
    fs::current_path(previous);
    run.files = folder_snapshot(copy);
  }
  fs::remove_all(copy);
  return run;
}

// A random artwork set: layers of every kind the readers take, some broken or missing, a
// definition whose ids repeat (so that output names meet), defaults that layer sets lack or
// hold, and parts that no set holds.
class RandomSet {
 public:
  /// With `faults`, the set also holds large layers (to fill a small disk) and a layer that is
  /// a link to one of the run's own composites.
  explicit RandomSet(unsigned seed, bool faults = false) : random_(seed), faults_(faults) {}

  void write() {
    const int layer_count = pick(3, 8);
    for (int i = 0; i < layer_count; ++i)
      write_random_layer("l" + std::to_string(i));
    if (faults_)
      write_fault_layers();
    if (chance(25))
      names_.push_back("missing");  // Neither description nor picture.
    write_definition();
    write_layer_list();
  }

 private:
  int pick(int least, int most) { return std::uniform_int_distribution<int>(least, most)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  std::vector<std::vector<Pixel>> random_pixels() {
    std::vector<std::vector<Pixel>> rows(pick(1, 5), std::vector<Pixel>(pick(1, 6)));
    for (auto& row : rows) {
      for (Pixel& p : row) {
        const int kind = pick(0, 3);
        const uint8_t alpha = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<uint8_t>(pick(1, 254));
        // Premultiplied: no colour byte above its alpha (except at alpha 0, where any goes).
        const int top = alpha == 0 ? 255 : alpha;
        p = {static_cast<uint8_t>(pick(0, top)), static_cast<uint8_t>(pick(0, top)),
             static_cast<uint8_t>(pick(0, top)), alpha};
      }
    }
    return rows;
  }

  void write_random_layer(const std::string& stem) {
    names_.push_back(stem + ".png");
    if (!chance(2))
      ::write_file(stem + "+description.txt", hot_spot(pick(-3, 3), pick(-3, 3)));
    switch (pick(0, 50)) {
      case 0:
        ::write_file(stem + ".png", std::string("not a picture"));
        return;
      case 1:
        ::write_file(stem + ".bmp", std::string("BM"));  // No header: 0 bytes per pixel.
        return;
      case 2:
        return;  // No picture at all.
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
        write_png_file(stem + ".png", random_pixels(), /*bad_gamma=*/chance(50));
        return;
      case 11:
      case 12:
      case 13:
      case 14:
        ::write_file(stem + ".bmp", bmp_file(random_pixels(), 3));
        return;
      default:
        ::write_file(stem + ".bmp", bmp_file(random_pixels(), 4));
        return;
    }
  }

  const std::string& any_layer() { return names_[pick(0, static_cast<int>(names_.size()) - 1)]; }

  void write_definition() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
    for (int c = pick(1, 2); c-- > 0;) {
      xml +=
          "<meta class=\"人物\" id=\"c" + std::to_string(c) + "\"><meta class=\"サイズ\" id=\"L\">";
      for (int p = pick(1, 2); p-- > 0;) {
        xml += "<meta class=\"ポーズ\" id=\"p" + std::to_string(p) + "\">";
        for (int d = pick(0, 3); d-- > 0;)
          xml += "<meta default=\"x\"><meta id=\"x\" src=\"" + any_layer() + "\"/></meta>";
        xml += "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\">";
        for (int g = pick(1, 2); g-- > 0;) {
          xml += "<meta class=\"g" + std::to_string(g) + "\">";
          for (int part = pick(1, 4); part-- > 0;) {
            // Few ids, so that some output names repeat.
            xml += "<meta id=\"" + std::to_string(pick(0, 2)) + "\" src=\"" + any_layer() + "\"/>";
          }
          xml += "</meta>";
        }
        xml += "</meta></meta></meta>";
      }
      xml += "</meta></meta>\n";
    }
    ::write_file("define.xml", xml + "</root>\n");
  }

  void write_layer_list() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>";
    for (int s = pick(0, 2); s-- > 0;) {
      xml += "<layerset>";
      for (int l = pick(0, 5); l-- > 0;)
        xml += "<layer src=\"" + any_layer() + "\" z=\"" + std::to_string(pick(-1, 4)) + "\"/>";
      xml += "</layerset>";
    }
    ::write_file("layers.xml", xml + "</root>\n");
  }

  // Two layers of 100 x 100 pixels (40 KB as a composite), and "lk.bmp", a link to the
  // composite of one of the first names the walk may reach.
  void write_fault_layers() {
    for (const char* stem : {"big0", "big1"}) {
      std::vector<std::vector<Pixel>> rows(100, std::vector<Pixel>(100));
      for (auto& row : rows) {
        for (Pixel& p : row)
          p = {static_cast<uint8_t>(pick(0, 255)), 0, 0, 255};
      }
      ::write_file(std::string(stem) + ".bmp", bmp_file(rows, 4));
      ::write_file(std::string(stem) + "+description.txt", hot_spot(0, 0));
      names_.push_back(std::string(stem) + ".png");
      names_.push_back(std::string(stem) + ".png");
    }
    const std::string composite = "c0+L+p" + std::to_string(pick(0, 1)) + "+u+h+g" +
                                  std::to_string(pick(0, 1)) + "+" + std::to_string(pick(0, 2)) +
                                  ".bmp";
    fs::create_symlink("merged/" + composite, "lk.bmp");
    ::write_file("lk+description.txt", hot_spot(pick(-2, 2), pick(-2, 2)));
    names_.push_back("lk.png");
    names_.push_back("lk.png");
  }

  std::mt19937 random_;
  const bool faults_;
  std::vector<std::string> names_;
};

void expect_same_run(const SetRun& reference, const SetRun& run) {
  EXPECT_EQ(run.process.status, reference.process.status);
  EXPECT_EQ(run.process.out, reference.process.out);
  EXPECT_EQ(run.process.err, reference.process.err);
  EXPECT_EQ(run.files, reference.files);
}

TEST(RenderPipelineTest, RandomSetsGiveTheSameRunWithAnyNumberOfWorkers) {
  int failed_runs = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchFolder folder;
    fs::create_directory("set");
    fs::current_path("set");
    RandomSet(seed).write();
    fs::current_path("..");
    const fs::path set = fs::absolute("set");
    const SetRun reference = run_copy(set, "one", {"-j", "1"});
    expect_same_run(reference, run_copy(set, "many", {"-j", "16"}));
    expect_same_run(reference, run_copy(set, "plain", {}));
    failed_runs += reference.process.status != 0;
  }
  // The sets must exercise both endings of a run.
  EXPECT_GT(failed_runs, 5);
  EXPECT_LT(failed_runs, 55);
}

// The same with sets that hold large layers written onto a small disk that fills up, a layer
// that links to a composite the run writes, and output names that repeat.
TEST(RenderPipelineTest, FaultSetsGiveTheSameRunWithAnyNumberOfWorkers) {
  if (!small_disks_available())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  int full_disks = 0;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchFolder folder;
    fs::create_directory("set");
    fs::current_path("set");
    RandomSet(seed, /*faults=*/true).write();
    fs::current_path("..");
    const fs::path set = fs::absolute("set");
    const std::string disk = seed % 2 == 0 ? "80k" : "200k";
    const SetRun reference = run_copy(set, "one", {"-j", "1"}, disk);
    expect_same_run(reference, run_copy(set, "many", {"-j", "16"}, disk));
    expect_same_run(reference, run_copy(set, "plain", {}, disk));
    const SetRun kept = run_copy(set, "one", {"-k", "-j", "1"}, disk);
    expect_same_run(kept, run_copy(set, "many", {"-k", "-j", "16"}, disk));
    full_disks += kept.process.err.find("No space left on device") != std::string::npos;
  }
  // Some sets must fill the disk, and some not.
  EXPECT_GT(full_disks, 3);
  EXPECT_LT(full_disks, 27);
}

// The names of files opened below `folder` while `action` runs, with how often each was opened.
template <typename Action>
std::map<std::string, int> count_opens(const std::string& folder, Action action) {
  const int watch = inotify_init1(IN_NONBLOCK);
  inotify_add_watch(watch, folder.c_str(), IN_OPEN);
  action();
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[1 << 16];
  ssize_t length;
  while ((length = read(watch, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0)
        ++opens[event->name];
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  return opens;
}

// However many combinations use a layer, each of its files is opened once in a run.
TEST(RenderPipelineTest, EachLayerIsLoadedOnceARun) {
  ScratchFolder folder;
  fs::create_directory("layers");
  write_png_file("layers/veil.png", {{{10, 10, 10, 128}}});
  ::write_file("layers/veil+description.txt", hot_spot(0, 0));
  write_png_file("layers/part.png", {{{0, 0, 200, 255}, {0, 200, 0, 255}}});
  ::write_file("layers/part+description.txt", hot_spot(0, 0));
  auto definition = [](int parts) {
    std::string xml =
        "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
        "class=\"ポーズ\" "
        "id=\"1\"><meta default=\"v\"><meta id=\"v\" src=\"layers/veil.png\"/></meta><meta "
        "class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
    for (int i = 0; i < parts; ++i)
      xml += "<meta id=\"" + std::to_string(i) + "\" src=\"layers/part.png\"/>";
    return xml + "</meta></meta></meta></meta></meta></meta></root>";
  };
  ::write_file("layers.xml", std::string("<root/>"));
  auto run_with = [&](int parts) {
    ::write_file("define.xml", definition(parts));
    return count_opens("layers", [] {
      const ProcessResult run = run_process(LAMINOR_PATH, {"-j", "16", "define.xml", "layers.xml"});
      EXPECT_EQ(run.status, 0) << run.err;
    });
  };
  const std::map<std::string, int> once = {
      {"part+description.txt", 1}, {"part.png", 1}, {"veil+description.txt", 1}, {"veil.png", 1}};
  EXPECT_EQ(run_with(1), once);
  EXPECT_EQ(run_with(64), once);
}

// A composite of the run used as a layer later in the same run is read once it is written,
// whatever the number of workers.
TEST(RenderPipelineTest, CompositesOfTheRunServeAsLayersOfLaterOnes) {
  ScratchFolder folder;
  fs::create_directory("set");
  fs::current_path("set");
  ::write_file("part.bmp", bmp_file({{{0, 0, 200, 255}}}, 4));
  ::write_file("part+description.txt", hot_spot(0, 0));
  ::write_file("dot.bmp", bmp_file({{{100, 0, 0, 255}}}, 4));
  ::write_file("dot+description.txt", hot_spot(-1, 0));
  fs::create_directory("merged");
  ::write_file("merged/A+L+1+u+h+g+1+description.txt", hot_spot(0, 1));
  // Part 1 is the part with the dot; part 2 is that composite, with the dot again.
  ::write_file(
      "define.xml",
      std::string("<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
                  "class=\"ポーズ\" id=\"1\"><meta default=\"v\"><meta id=\"v\" "
                  "src=\"dot.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
                  "class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"1\" "
                  "src=\"part.png\"/><meta id=\"2\" src=\"merged/A+L+1+u+h+g+1.png\"/>"
                  "</meta></meta></meta></meta></meta></meta></root>"));
  ::write_file("layers.xml", std::string("<root/>"));
  fs::current_path("..");
  const fs::path set = fs::absolute("set");
  const SetRun reference = run_copy(set, "one", {"-j", "1"});
  ASSERT_EQ(reference.process.status, 0) << reference.process.err;
  ASSERT_EQ(reference.files.count("merged/A+L+1+u+h+g+2.bmp"), 1u);
  for (int attempt = 0; attempt < 5; ++attempt)
    expect_same_run(reference, run_copy(set, "many", {"-j", "8"}));
}

// libpng's warning about a picture is printed at every use of it, as a run that loads it
// afresh each time prints it, and in the same place among the other lines. (Part 3 names the
// veil by another source name, which no layer set holds: the first combination added veil.png
// to the set that holds part.png.)
TEST(RenderPipelineTest, WarningsOfACachedPictureComeAtEveryUse) {
  ScratchFolder folder;
  write_png_file("veil.png", {{{10, 10, 10, 128}}}, /*bad_gamma=*/true);
  ::write_file("veil+description.txt", hot_spot(0, 0));
  ::write_file("part.bmp", bmp_file({{{0, 0, 200, 255}}}, 4));
  ::write_file("part+description.txt", hot_spot(0, 0));
  ::write_file(
      "define.xml",
      std::string("<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta "
                  "class=\"ポーズ\" id=\"1\"><meta default=\"v\"><meta id=\"v\" "
                  "src=\"veil.png\"/></meta><meta class=\"服装\" id=\"u\"><meta "
                  "class=\"髪型\" id=\"h\"><meta class=\"g\"><meta id=\"1\" "
                  "src=\"part.png\"/><meta id=\"2\" src=\"part.png\"/><meta id=\"3\" "
                  "src=\"veil.eri\"/></meta></meta></meta></meta></meta></meta></root>"));
  ::write_file("layers.xml", std::string("<root><layerset><layer src=\"part.png\" z=\"0\"/>"
                                         "</layerset></root>"));
  for (const char* jobs : {"1", "16"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const ProcessResult run = run_process(LAMINOR_PATH, {"-j", jobs, "define.xml", "layers.xml"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "libpng warning: gAMA: invalid\n"
              "libpng warning: gAMA: invalid\n"
              "merged/A+L+1+u+h+g+3.bmp: warning: layer set not found, layer order may be wrong.\n"
              "libpng warning: gAMA: invalid\n"
              "libpng warning: gAMA: invalid\n");
  }
}

}  // namespace

namespace {

// Memory that runs out while a worker renders a combination ends the run where a run on one
// thread would end: after the earlier pictures are in place, through the crash report, with
// nothing of the later ones left.
TEST(RenderPipelineTest, OutOfMemoryInAWorkerEndsTheRunInWalkOrder) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address sanitizer's allocation limit to run out of memory";
#endif
  ScratchFolder folder;
  // The far layer's canvas is within the canvas limit but beyond what the allocator is allowed
  // to give.
  write_part_and_far_layer();
  // Pose 1 has two plain parts, pose 2 one part under the far layer, pose 3 two plain parts.
  std::string xml = "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\">";
  for (int pose = 1; pose <= 3; ++pose) {
    xml += "<meta class=\"ポーズ\" id=\"" + std::to_string(pose) + "\">";
    if (pose == 2)
      xml += "<meta default=\"f\"><meta id=\"f\" src=\"far.png\"/></meta>";
    xml += "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
    for (int part = 0; part < (pose == 2 ? 1 : 2); ++part)
      xml += "<meta id=\"" + std::to_string(part) + "\" src=\"part.png\"/>";
    xml += "</meta></meta></meta></meta>";
  }
  ::write_file("define.xml", xml + "</meta></meta></root>");
  ::write_file("layers.xml",
               std::string("<root><layerset><layer src=\"part.png\"/></layerset></root>"));
  setenv("ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=200:detect_leaks=0",
         1);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all("merged");
    const ProcessResult run = run_process(LAMINOR_PATH, {"-j", jobs, "define.xml", "layers.xml"});
    EXPECT_EQ(run.status, 254);
    // The sanitizer notes the failed allocation on a line of its own first.
    EXPECT_NE(run.err.find("Unhandled exception 0xE06D7363 at 0x"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(" (C++ exception)\n")) << run.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("merged"))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"A+L+1+u+h+g+0.bmp", "A+L+1+u+h+g+1.bmp"}));
  }
  unsetenv("ASAN_OPTIONS");
}

}  // namespace
