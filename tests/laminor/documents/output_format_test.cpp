#include "laminor/documents/output_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>

#include "codecs/byte_source.h"
#include "codecs/codec_registry.h"
#include "codecs/png_reader.h"
#include "common/file_io.h"
#include "laminor/layer_fixture.h"

namespace {

TEST(OutputFormatTest, NamesAndWords) {
  EXPECT_EQ(format_words("|"), "bmp|png");
  EXPECT_EQ(format_words(" or "), "bmp or png");
  ASSERT_NE(format_named("png"), nullptr);
  EXPECT_EQ(format_named("png")->format, OutputFormat::png);
  EXPECT_EQ(format_named("PNG"), nullptr);  // Words match byte for byte.
  EXPECT_EQ(format_named("bitmap"), nullptr);
  EXPECT_EQ(format_named(""), nullptr);
  EXPECT_EQ(format_info(OutputFormat::bmp).file_type, std::string("bitmap"));

  struct Case {
    WalkedCombination combination;
    OutputFormat format;
    const char* name;
  };
  const Case kCases[] = {
      {{{"A", "L", "1", "u", "h"}, {{"g", "3", "p.png"}}, {"d.png"}},
       OutputFormat::bmp,
       "merged/A+L+1+u+h+g+3.bmp"},
      {{{"A", "L", "1", "u", "h"}, {{"g", "3", "p.png"}}, {}},
       OutputFormat::png,
       "merged/A+L+1+u+h+g+3.png"},
      // Empty fields stay empty; an id with a dot keeps it before the extension.
      {{{"A", "", "1", "u", "h"}, {{"", "x.png", ""}}, {}},
       OutputFormat::bmp,
       "merged/A++1+u+h++x.png.bmp"},
      // Ids are taken as they are: "%" is no format, "/" and ".." are path text.
      {{{"100%s", "L", "1", "u", "h"}, {{"g/..", "%d", ""}}, {}},
       OutputFormat::bmp,
       "merged/100%s+L+1+u+h+g/..+%d.bmp"},
      // A part of each of two groups: both in the name, in order.
      {{{"A", "L", "1", "u", "h"}, {{"eyes", "2", "e.png"}, {"mouth", "5", "m.png"}}, {}},
       OutputFormat::bmp,
       "merged/A+L+1+u+h+eyes+2+mouth+5.bmp"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(output_name(c.combination, c.format), c.name);
    const std::string name = c.name;
    EXPECT_EQ(combination_name(c.combination), name.substr(7, name.size() - 11));
  }
}

// Every format of the table has a writer registered under its file type; what one that is read
// back writes is recognised as that file type by its reader and decodes to the pixels written.
TEST(OutputFormatTest, EveryFormatWritesItsOwnFileType) {
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  Image image;
  image.width = 1;
  image.height = 1;
  image.bytes_per_pixel = 4;
  image.stride = 4;
  image.size = 4;
  image.pixels.reset(new uint8_t[4]{1, 2, 3, 255});
  const ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  for (const OutputFormatInfo& info : kOutputFormats) {
    SCOPED_TRACE(info.word);
    const std::string name = std::string("merged/x") + info.extension;
    PreparedOutput prepared;
    Report report;
    ASSERT_TRUE(prepare_picture(image, format_writer(info.format, {}), name, &prepared, &report));
    EXPECT_EQ(commit_output_file(&prepared).error, 0);
    const std::string bytes = file_text(name);
    ASSERT_FALSE(bytes.empty());
    if (!info.facts.read_back)
      continue;
    uint8_t head[kSniffedBytes] = {};
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof head), head);
    EXPECT_STREQ(registry.sniff(head), info.file_type);
    ImageDecoder decoder = registry.find_decoder(info.file_type);
    ASSERT_NE(decoder, nullptr);
    UniqueFd file(open_path(name, O_RDONLY));
    const DecodeResult decoded = decoder(name, ByteSource(file.get()), 0);
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.picture.size, 4u);
    EXPECT_EQ(std::vector<uint8_t>(decoded.picture.pixels.get(), decoded.picture.pixels.get() + 4),
              (std::vector<uint8_t>{1, 2, 3, 255}));
  }
  // A file type that no writer is registered under.
  PreparedOutput prepared;
  Report report;
  EXPECT_FALSE(prepare_picture(image, {"tiff"}, "merged/x.tif", &prepared, &report));
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0].text, "merged/x.tif: no image writer for filetype [tiff]\n");
  EXPECT_FALSE(std::filesystem::exists("merged/x.tif"));
}

// The codec units laminor links are those its codec lists name: the writers registered are
// exactly the table's formats, by file type, and the readers (each with how it recognises its
// files) are those that reading layers needs, BMP and PNG. A row's facts agree with the
// registry and with its writer's option bits.
TEST(OutputFormatTest, TheRegistryHoldsExactlyTheTablesFormats) {
  const ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  std::set<std::string> table;
  for (const OutputFormatInfo& info : kOutputFormats)
    table.insert(info.file_type);
  std::set<std::string> writers;
  for (const auto& [file_type, preparer] : registry.preparers)
    writers.insert(file_type);
  EXPECT_EQ(writers, table);
  const std::set<std::string> reading = {"bitmap", "png"};
  std::set<std::string> decoders, sniffers;
  for (const auto& [file_type, decoder] : registry.decoders)
    decoders.insert(file_type);
  for (const auto& [file_type, sniffer] : registry.sniffers)
    sniffers.insert(file_type);
  EXPECT_EQ(decoders, reading);
  EXPECT_EQ(sniffers, reading);

  const FormatSettings small = {PngCompression::small};
  for (const OutputFormatInfo& info : kOutputFormats) {
    SCOPED_TRACE(info.word);
    EXPECT_EQ(format_of_file_type(info.file_type), &info);
    EXPECT_EQ(info.facts.read_back, registry.find_decoder(info.file_type) != nullptr);
    // A format whose writer ignores the settings must say so: the build log then records its
    // pictures without them.
    EXPECT_EQ(info.facts.takes_settings, info.writer_flags(small) != info.writer_flags({}));
  }
  EXPECT_EQ(format_of_file_type("tiff"), nullptr);
}

// --png-level reaches the PNG writer through the format's settings: the small files are smaller
// than the fast ones, and both hold the same pixels.
TEST(OutputFormatTest, ThePngLevelReachesTheWriter) {
  ScratchFolder folder;
  std::filesystem::create_directory("merged");
  Image image;
  image.width = 97;
  image.height = 61;
  image.bytes_per_pixel = 4;
  image.stride = 97 * 4;
  image.size = image.stride * 61;
  image.pixels.reset(new uint8_t[image.size]);
  uint32_t noise = 12345;  // a gradient with grain, which the two levels compress differently
  for (uint32_t i = 0; i < image.size; ++i) {
    noise = noise * 1103515245 + 12345;
    image.pixels[i] = static_cast<uint8_t>(i / 7 + (noise >> 28));
  }
  std::vector<uint8_t> pixels[2];
  uint64_t bytes[2];
  const PngCompression levels[2] = {PngCompression::fast, PngCompression::small};
  for (int i = 0; i < 2; ++i) {
    const std::string name = "merged/level" + std::to_string(i) + ".png";
    PreparedOutput prepared;
    Report report;
    ASSERT_TRUE(prepare_picture(image, format_writer(OutputFormat::png, {levels[i]}), name,
                                &prepared, &report));
    ASSERT_TRUE(commit_output_file(&prepared).ok());
    bytes[i] = std::filesystem::file_size(name);
    UniqueFd file(open_path(name, O_RDONLY));
    DecodeResult decoded = decode_png(name, ByteSource(file.get()));
    ASSERT_EQ(decoded.error, "");
    pixels[i].assign(decoded.picture.pixels.get(),
                     decoded.picture.pixels.get() + decoded.picture.size);
  }
  EXPECT_LT(bytes[1], bytes[0]);
  EXPECT_EQ(pixels[0], pixels[1]);
}

}  // namespace
