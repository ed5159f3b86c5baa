// Probes of layers: what the description file and the picture header say, before any decoding,
// and the first load through the probe, which is the load the layer would have had alone.

#include "laminor/render/layer_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "laminor/layer_fixture.h"

namespace {

// Each probe gives the sides and pixel size the layer's reader gives its picture, and the place
// a load puts it; a layer that cannot be loaded for its files keeps the load's failure line.
TEST(LayerProbeTest, HeadersAndHotSpotsAsTheLoadTakesThem) {
  ScratchFolder folder;
  write_file("rgb.bmp", bmp_file({{{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}}}, 3));
  write_file("rgb+description.txt", hot_spot(5, -7));
  write_png_file("rgba.png", {{{1, 2, 3, 255}, {4, 5, 6, 128}}, {{0, 0, 0, 0}, {9, 9, 9, 9}}});
  write_file("rgba+description.txt", hot_spot(-16000, -16000));
  write_file("square.bmp", truncated_square_bmp());
  write_file("square+description.txt", "no marker line\n");
  // A PNG file under a name that holds ".bmp" goes to the BMP reader, which refuses the depth
  // it finds (its bytes 28 and 29 are PNG header bytes).
  write_png_file("odd.bmp.png", {{{1, 2, 3, 255}}});
  write_file("odd.bmp+description.txt", hot_spot(0, 0));
  write_file("text.png", "not a picture");
  write_file("text+description.txt", hot_spot(0, 0));
  write_file("lost+description.txt", hot_spot(0, 0));

  struct Case {
    const char* source;
    bool ok;
    int32_t x, y;
    uint32_t width, height, bytes_per_pixel;
    uint64_t picture_bytes;  // rows padded to 4 bytes, by hand
    const char* line;        // the failure line a load gives, or "" for none
  } cases[] = {
      {"rgb.png", true, -5, 7, 3, 1, 3, 12, ""},                   // 9 bytes a row, padded to 12
      {"rgba.png", true, 16000, 16000, 2, 2, 4, 16, ""},           // a far hot-spot
      {"square.png", true, 0, 0, 11585, 11585, 4, 536848900, ""},  // claimed, not held
      {"odd.bmp.png", true, 0, 0, 0, 0, 0, 0, ""},
      {"text.png", false, 0, 0, 0, 0, 0, 0, "./text.png: no image reader for filetype [unknown]\n"},
      {"lost.png", false, 0, 0, 0, 0, 0, 0,
       "Could not open lost.png (No such file or directory)\n"},
      {"none.png", false, 0, 0, 0, 0, 0, 0,
       "Could not open none+description.txt (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const LayerProbe probe = probe_layer(c.source, LayerOptions{});
    EXPECT_EQ(probe.ok, c.ok);
    EXPECT_EQ(probe.offset_x, c.x);
    EXPECT_EQ(probe.offset_y, c.y);
    EXPECT_EQ(probe.width, c.width);
    EXPECT_EQ(probe.height, c.height);
    EXPECT_EQ(probe.bytes_per_pixel, c.bytes_per_pixel);
    EXPECT_EQ(probe.picture_bytes, c.picture_bytes);
    const std::string printed = probe.report.lines.empty() ? "" : probe.report.lines.back().text;
    EXPECT_EQ(printed, c.line);
    EXPECT_EQ(probe.report.failed, !c.ok);
    // The load meets the same failure, and decodes what the probe promised.
    const LoadedLayer loaded = load_layer_result(c.source, LayerOptions{});
    if (!c.ok || loaded.image == nullptr)
      continue;
    EXPECT_EQ(loaded.image->width, probe.width);
    EXPECT_EQ(loaded.image->height, probe.height);
    EXPECT_EQ(loaded.image->size, probe.picture_bytes);
    EXPECT_EQ(loaded.image->offset_x, probe.offset_x);
  }
}

// A probed layer's first load goes through its probe: its failure is the probe's, its picture
// the one load_layer_result gives; once taken, and for layers never probed, there is nothing to
// load through.
TEST(LayerProbeTest, TheFirstLoadGoesThroughTheProbe) {
  ScratchFolder folder;
  write_png_file("veil.png", {{{10, 20, 30, 128}, {1, 2, 3, 255}}});
  write_file("veil+description.txt", hot_spot(3, 4));
  LayerProbes probes(LayerOptions{});
  EXPECT_FALSE(probes.load("veil.png").has_value());  // not probed
  EXPECT_TRUE(probes.get("veil.png")->ok);
  EXPECT_TRUE(probes.get("gone.png") == probes.get("gone.png"));  // probed once
  std::optional<LoadedLayer> through = probes.load("veil.png");
  ASSERT_TRUE(through.has_value());
  const LoadedLayer alone = load_layer_result("veil.png", LayerOptions{});
  ASSERT_NE(through->image, nullptr);
  EXPECT_EQ(through->image->name, alone.image->name);
  EXPECT_EQ(through->image->offset_x, -3);
  EXPECT_EQ(through->image->offset_y, -4);
  ASSERT_EQ(through->image->size, alone.image->size);
  EXPECT_EQ(std::vector<uint8_t>(through->image->pixels.get(),
                                 through->image->pixels.get() + through->image->size),
            std::vector<uint8_t>(alone.image->pixels.get(),
                                 alone.image->pixels.get() + alone.image->size));
  EXPECT_FALSE(probes.load("veil.png").has_value());  // the kept file is taken

  std::optional<LoadedLayer> failed = probes.load("gone.png");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->image, nullptr);
  EXPECT_EQ(failed->report.lines.size(), 1u);
  EXPECT_EQ(failed->report.lines.at(0).text,
            load_layer_result("gone.png", LayerOptions{}).report.lines.at(0).text);
}

}  // namespace
