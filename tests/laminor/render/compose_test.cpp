#include "laminor/render/compose.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "laminor/layer_fixture.h"

namespace {

const Pixel kBlack = {0, 0, 0, 0};
const Pixel kClear = {0, 0, 0, 0};

// The colour that marks layer `index`: opaque, blue byte index + 1.
Pixel mark(size_t index) {
  return {static_cast<uint8_t>(index + 1), 0x40, 0x80, 255};
}

// Layers whose drawing order shows in the composite: one pixel for every pair of layers, opaque
// in both of them and clear in all others, so that the pixel takes the colour of whichever of
// the two is drawn later. The part is a black 3-byte row of the same length at the same place.
class OrderFixture {
 public:
  explicit OrderFixture(const std::vector<std::string>& layers) : layers_(layers) {
    for (size_t i = 0; i < layers.size(); ++i)
      for (size_t j = i + 1; j < layers.size(); ++j)
        pairs_.push_back({i, j});
    write_file("part.bmp", bmp_file({std::vector<Pixel>(pairs_.size(), kBlack)}, 3));
    write_file("part+description.txt", std::string());
    for (size_t k = 0; k < layers.size(); ++k) {
      std::vector<Pixel> row;
      for (const auto& [i, j] : pairs_)
        row.push_back(i == k || j == k ? mark(k) : kClear);
      write_file(layers[k] + ".bmp", bmp_file({row}, 4));
      write_file(layers[k] + "+description.txt", std::string());
    }
    std::filesystem::create_directory("merged");
  }

  // The composite that drawing the layers in `order` gives.
  std::vector<Pixel> expected(const std::vector<std::string>& order) const {
    std::map<std::string, size_t> last_drawn;
    for (size_t at = 0; at < order.size(); ++at)
      last_drawn[order[at]] = at;
    std::vector<Pixel> row;
    for (const auto& [i, j] : pairs_) {
      const size_t top = last_drawn.at(layers_[i]) > last_drawn.at(layers_[j]) ? i : j;
      const Pixel m = mark(top);
      row.push_back({m[0], m[1], m[2], 0});
    }
    return row;
  }

  static std::vector<Pixel> written(const std::string& path) {
    const WrittenBmp bmp = read_written_bmp(path);
    EXPECT_EQ(bmp.bytes_per_pixel, 3u);
    std::vector<Pixel> row;
    for (int32_t x = 0; x < bmp.width; ++x)
      row.push_back(bmp.at(x, 0));
    return row;
  }

 private:
  std::vector<std::string> layers_;
  std::vector<std::pair<size_t, size_t>> pairs_;
};

TEST(ComposeTest, DefaultsAreDrawnInAscendingZFromThePartsSet) {
  struct Case {
    const char* what;
    LayerSet set;  // Besides the part.
    std::vector<std::string> defaults;
    std::vector<std::string> order;  // Drawn over the part, bottom first.
  };
  const Case kCases[] = {
      {"z 30, 10, 20", {{"a", 30}, {"b", 10}, {"c", 20}}, {"a", "b", "c"}, {"b", "c", "a"}},
      {"equal z keep list order", {{"a", 5}, {"b", 5}}, {"a", "b"}, {"a", "b"}},
      {"equal z keep list order, reversed", {{"a", 5}, {"b", 5}}, {"b", "a"}, {"b", "a"}},
      {"missing from the set: z 0", {{"a", 1}}, {"a", "m"}, {"m", "a"}},
      {"z -1 is above 1000", {{"a", 4294967295u}, {"b", 1000}}, {"a", "b"}, {"b", "a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    OrderFixture layers(c.defaults);
    LayerSetCatalogue catalogue;
    catalogue.sets.push_back({{"other.png", 1}});  // Sets that lack the part are passed over.
    catalogue.sets.push_back(c.set);
    catalogue.sets.back()["part.png"] = 999;  // The part's own z is never read.
    testing::internal::CaptureStderr();
    compose_combination("merged/out.bmp", "part.png", c.defaults, catalogue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(OrderFixture::written("merged/out.bmp"), layers.expected(c.order));
  }
}

TEST(ComposeTest, DefaultMissingFromTheSetJoinsItWithZeroForLaterCombinations) {
  ScratchFolder folder;
  OrderFixture layers({"x", "q"});
  write_file("part2.bmp", file_text("part.bmp"));
  write_file("part2+description.txt", std::string());
  LayerSetCatalogue catalogue;
  catalogue.sets.push_back({{"part.png", 0}, {"x", 1}});
  catalogue.sets.push_back({{"part2.png", 0}, {"x", 3}, {"q", 7}});

  // The first combination adds part2.png to the first set, which holds the part.
  compose_combination("merged/1.bmp", "part.png", {"part2.png"}, catalogue);
  EXPECT_EQ(catalogue.sets[0], (LayerSet{{"part.png", 0}, {"x", 1}, {"part2.png", 0}}));

  // From now on the first set is the one found for part2.png: q (missing, z 0) goes below x
  // (z 1), where the second set would have put x (3) below q (7).
  compose_combination("merged/2.bmp", "part2.png", {"x", "q"}, catalogue);
  EXPECT_EQ(OrderFixture::written("merged/2.bmp"), layers.expected({"q", "x"}));
  EXPECT_EQ(catalogue.sets[0], (LayerSet{{"part.png", 0}, {"x", 1}, {"part2.png", 0}, {"q", 0}}));
  EXPECT_EQ(catalogue.sets[1], (LayerSet{{"part2.png", 0}, {"x", 3}, {"q", 7}}));
}

TEST(ComposeTest, PartInNoSetIsWrittenWithAWarningAndTheListOrder) {
  ScratchFolder folder;
  OrderFixture layers({"a", "b"});
  LayerSetCatalogue catalogue;
  catalogue.sets.push_back({{"a", 9}, {"b", 1}});  // Holds the layers, not the part.
  testing::internal::CaptureStderr();
  compose_combination("merged/out.bmp", "part.png", {"a", "b"}, catalogue);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "merged/out.bmp: warning: layer set not found, layer order may be wrong.\n");
  EXPECT_EQ(OrderFixture::written("merged/out.bmp"), layers.expected({"a", "b"}));
  EXPECT_EQ(catalogue.sets[0], (LayerSet{{"a", 9}, {"b", 1}}));  // Nothing added anywhere.
}

TEST(ComposeTest, EmptyDefaultListWritesThePartAlone) {
  ScratchFolder folder;
  const std::vector<std::vector<Pixel>> part = {{{1, 2, 3, 255}, {4, 5, 6, 255}}};
  write_file("part.bmp", bmp_file(part, 4));
  write_file("part+description.txt", hot_spot(5, 5));
  std::filesystem::create_directory("merged");
  const std::string kWarning =
      "merged/alone.bmp: warning: layer set not found, layer order may be wrong.\n";
  for (bool in_a_set : {true, false}) {
    SCOPED_TRACE(in_a_set ? "in a set" : "in no set");
    LayerSetCatalogue catalogue;
    if (in_a_set)
      catalogue.sets.push_back({{"part.png", 0}});
    testing::internal::CaptureStderr();
    compose_combination("merged/alone.bmp", "part.png", {}, catalogue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), in_a_set ? "" : kWarning);
    // The picture file as the BMP writer stores the part's own rows.
    EXPECT_EQ(file_bytes("merged/alone.bmp"), bmp_file(part, 4));
  }
}

TEST(ComposeTest, NameTwiceInTheListIsDrawnTwice) {
  ScratchFolder folder;
  write_file("part.bmp", bmp_file({{{0, 0, 0, 0}}}, 3));
  write_file("part+description.txt", std::string());
  // Premultiplied 100 at alpha 128: straight 100 / (128 / 255.0) = 199.2, so 199.
  write_file("veil.bmp", bmp_file({{{100, 100, 100, 128}}}, 4));
  write_file("veil+description.txt", std::string());
  std::filesystem::create_directory("merged");
  LayerSetCatalogue catalogue;
  catalogue.sets.push_back({{"part.png", 0}, {"veil.png", 1}});
  compose_combination("merged/once.bmp", "part.png", {"veil.png"}, catalogue);
  compose_combination("merged/twice.bmp", "part.png", {"veil.png", "veil.png"}, catalogue);
  // On a 3-byte canvas: once (199 x 128 + 0 x 127) / 255 = 99.9, so 99; twice
  // (199 x 128 + 99 x 127) / 255 = 149.2, so 149.
  EXPECT_EQ(read_written_bmp("merged/once.bmp").at(0, 0), (Pixel{99, 99, 99, 0}));
  EXPECT_EQ(read_written_bmp("merged/twice.bmp").at(0, 0), (Pixel{149, 149, 149, 0}));
}

TEST(ComposeDeathTest, OutputNameThatClimbsOutOfMergedIsRefusedBeforeAnyLoading) {
  const char* kClimbing[] = {
      "merged/../x.bmp",                   // Straight out.
      "merged/A+L+1+u+h+g+/../../x.bmp",   // A part id "/../../x".
      "merged/..\\..\\x+L+1+u+h+g+3.bmp",  // A character id "..\..\x".
      "merged/a/../../x.bmp",              // Down one, up two.
      "merged/a/../../merged/x.bmp",       // Back inside, but it has been outside.
      "merged\\..\\x.bmp",                 // Backslashes only.
      "x.bmp",                             // Not in merged/ at all.
      "/tmp/x.bmp",                        // Absolute.
  };
  ScratchFolder folder;
  std::filesystem::create_directories("merged/a");
  LayerSetCatalogue catalogue;
  for (const char* name : kClimbing) {
    SCOPED_TRACE(name);
    // No layer file exists: any loading would end with "Could not open".
    EXPECT_EXIT(compose_combination(name, "part.png", {"a.png"}, catalogue),
                testing::ExitedWithCode(255),
                literal(std::string(name) + ": output name leads outside merged/\n"));
  }
  EXPECT_FALSE(std::filesystem::exists("x.bmp"));
}

TEST(ComposeTest, OutputNameThatStaysInMergedIsWritten) {
  struct Case {
    const char* name;
    const char* written;
  };
  const Case kCases[] = {
      {"merged/sub/x.bmp", "merged/sub/x.bmp"},                // A field with a subfolder.
      {"merged/A+L+1+u+h++3.bmp", "merged/A+L+1+u+h++3.bmp"},  // An empty field.
      {"merged//x.bmp", "merged/x.bmp"},                       // A doubled separator.
      {"merged/sub\\y.bmp", "merged/sub/y.bmp"},               // A backslash.
      {"merged/sub/../z.bmp", "merged/z.bmp"},                 // Down and up again.
      {"merged/./w.bmp", "merged/w.bmp"},                      // A "." component.
  };
  ScratchFolder folder;
  write_file("part.bmp", bmp_file({{{1, 2, 3, 255}}}, 4));
  write_file("part+description.txt", std::string());
  std::filesystem::create_directories("merged/sub");
  LayerSetCatalogue catalogue;
  catalogue.sets.push_back({{"part.png", 0}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    compose_combination(c.name, "part.png", {}, catalogue);
    EXPECT_TRUE(std::filesystem::is_regular_file(c.written));
  }
}

}  // namespace
