#include "codecs/codec_registry.h"

#include <string>

#include <gtest/gtest.h>

#include "codecs/bmp_reader.h"
#include "codecs/bmp_writer.h"
#include "codecs/png_reader.h"
#include "common/process_runner.h"

namespace {

// Lookups made from main (every test body runs there) see the registrations that the codec
// units made during static initialisation.
TEST(CodecRegistryTest, MainSeesTheCodecRegistrations) {
  const ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  EXPECT_EQ(registry.find_reader("png"), &read_png);
  EXPECT_EQ(registry.find_reader("bitmap"), &read_bmp);
  EXPECT_EQ(registry.find_writer("bitmap"), &write_bmp);
  EXPECT_EQ(&ImageCodecRegistry::instance(), &registry);
}

TEST(CodecRegistryTest, UnregisteredNamesFindNothing) {
  const ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  EXPECT_EQ(registry.find_reader("unknown"), nullptr);
  EXPECT_EQ(registry.find_reader("PNG"), nullptr);  // Names match byte for byte.
  EXPECT_EQ(registry.find_reader("Bitmap"), nullptr);
  EXPECT_EQ(registry.find_reader(""), nullptr);
  EXPECT_EQ(registry.find_writer("png"), nullptr);  // There is no PNG writer.
}

void first_reader(const std::string&, std::unique_ptr<uint8_t[]>*, uint32_t*, uint32_t*, uint32_t*,
                  uint32_t*, uint32_t*, uint32_t, uint32_t*, std::array<uint32_t, 256>*) {}
void second_reader(const std::string&, std::unique_ptr<uint8_t[]>*, uint32_t*, uint32_t*, uint32_t*,
                   uint32_t*, uint32_t*, uint32_t, uint32_t*, std::array<uint32_t, 256>*) {}

TEST(CodecRegistryTest, LaterRegistrationReplacesTheEarlierOne) {
  ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  registry.register_reader("test-only type", first_reader);
  registry.register_reader("test-only type", second_reader);
  EXPECT_EQ(registry.find_reader("test-only type"), &second_reader);
  registry.readers.erase("test-only type");
}

// What the probe `program` prints on standard output, and its exit status unless that is 0.
std::string run_probe(const char* program) {
  const ProcessResult result = run_process(program, {});
  if (result.status != 0)
    return result.out + "exit status " + std::to_string(result.status);
  return result.out;
}

// The programs link the codec libraries without referencing any codec: each still holds
// exactly its program's registrations.
TEST(CodecRegistryTest, EachProgramHoldsItsOwnRegistrations) {
  EXPECT_EQ(run_probe(REGISTRY_PROBE_PNG_PATH),
            "readers: bitmap png\nsniffers: bitmap png\nwriters: bitmap\n");
  EXPECT_EQ(run_probe(REGISTRY_PROBE_BMP_PATH),
            "readers: bitmap\nsniffers: bitmap\nwriters: bitmap\n");
}

// Each reader recognises its files by their first bytes (a shorter file's missing bytes are 0);
// bytes that none recognises are of the file type "unknown".
TEST(CodecRegistryTest, EachReaderRecognisesItsOwnFiles) {
  struct Case {
    uint8_t head[kSniffedBytes];
    const char* file_type;
  };
  const Case kCases[] = {
      {{'B', 'M', 0x36, 0}, "bitmap"},   {{'B', 'M', 0, 0}, "bitmap"},  // a file of two bytes
      {{0x89, 'P', 'N', 'G'}, "png"},    {{'B', 'A', 0, 0}, "unknown"},
      {{'M', 'B', 0, 0}, "unknown"},     {{0x89, 'P', 'N', 'g'}, "unknown"},
      {{0x89, 'P', 'N', 0}, "unknown"},  // a file of three bytes
      {{0, 0, 0, 0}, "unknown"},         // an empty one
      {{'G', 'I', 'F', '8'}, "unknown"},
  };
  for (const Case& c : kCases)
    EXPECT_STREQ(ImageCodecRegistry::instance().sniff(c.head), c.file_type) << c.file_type;
}

}  // namespace
