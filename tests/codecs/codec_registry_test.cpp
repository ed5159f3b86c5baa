#include "codecs/codec_registry.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "codecs/bmp_reader.h"
#include "codecs/bmp_writer.h"
#include "codecs/png_reader.h"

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

std::string run_probe(const char* program) {
  std::string output;
  FILE* pipe = popen(program, "r");
  if (pipe == nullptr)
    return "cannot run " + std::string(program);
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  int status = pclose(pipe);
  if (status != 0)
    output += "exit status " + std::to_string(status);
  return output;
}

// The programs link the codec libraries without referencing any codec: each still holds
// exactly its program's registrations.
TEST(CodecRegistryTest, EachProgramHoldsItsOwnRegistrations) {
  EXPECT_EQ(run_probe(REGISTRY_PROBE_PNG_PATH), "readers: bitmap png\nwriters: bitmap\n");
  EXPECT_EQ(run_probe(REGISTRY_PROBE_BMP_PATH), "readers: bitmap\nwriters: bitmap\n");
}

}  // namespace
