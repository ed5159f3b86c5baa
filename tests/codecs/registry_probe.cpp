// Prints the file types in the codec registry as main sees them, one line per map:
// "readers: bitmap png", "sniffers: bitmap png" and "writers: bitmap". It references no codec
// itself, so whatever is registered got into the program through the codec libraries' own link
// settings.

#include <cstdio>

#include "codecs/codec_registry.h"

int main() {
  const ImageCodecRegistry& registry = ImageCodecRegistry::instance();
  printf("readers:");
  for (const auto& [file_type, reader] : registry.readers)
    printf(" %s", file_type.c_str());
  printf("\nsniffers:");
  for (const auto& [file_type, sniffer] : registry.sniffers)
    printf(" %s", file_type.c_str());
  printf("\nwriters:");
  for (const auto& [file_type, writer] : registry.writers)
    printf(" %s", file_type.c_str());
  printf("\n");
  return 0;
}
