/*
 * Builds zeroed rasters, deep-copies them and fills out the 256-entry table of 1-byte pictures.
 * Pixel memory comes from allocate_pixels, so exhaustion leaves as an exception and the half-built
 * Raster releases what it owns.
 */
#include "codecs/raster.h"

#include <algorithm>
#include <cstring>

Raster blank_raster(uint32_t width, uint32_t height, uint32_t bytes_per_pixel) {
  Raster raster;
  raster.width = width;
  raster.height = height;
  raster.bytes_per_pixel = bytes_per_pixel;
  // The narrowing relies on the caller's bound. Width 5 at 3 bytes gives 15, padded to 16.
  raster.stride = static_cast<uint32_t>(row_stride(width, bytes_per_pixel));
  raster.size = static_cast<uint32_t>(uint64_t{raster.stride} * height);
  raster.pixels = allocate_pixels(raster.size);
  return raster;
}

Raster copy_raster(const Raster& raster) {
  Raster copy;
  copy.size = raster.size;
  copy.width = raster.width;
  copy.height = raster.height;
  copy.bytes_per_pixel = raster.bytes_per_pixel;
  copy.stride = raster.stride;
  copy.palette = raster.palette;
  copy.palette_count = raster.palette_count;
  // Without pixels, the copy still carries `size` but its pointer stays null.
  if (raster.pixels != nullptr) {
    copy.pixels = allocate_pixels(raster.size);
    memcpy(copy.pixels.get(), raster.pixels.get(), raster.size);
  }
  return copy;
}

uint32_t stored_colour_entries(uint32_t palette_count) {
  // 16 stays 16, 300 becomes 256; the cap keeps stored_colour_table's copy inside both arrays.
  return palette_count == 0 ? kColourTableEntries : std::min(palette_count, kColourTableEntries);
}

ColourTable grey_colour_table() {
  ColourTable table;
  for (uint32_t i = 0; i < kColourTableEntries; ++i) {
    const uint8_t entry[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                              static_cast<uint8_t>(i), 0};
    // Copying bytes puts the 0 in byte 3 whatever the machine's byte order.
    memcpy(&table[i], entry, sizeof entry);
  }
  return table;
}

ColourTable stored_colour_table(uint32_t palette_count, const ColourTable& palette) {
  ColourTable table = grey_colour_table();
  // With a count of 16, entries 0 to 15 are overwritten and 16 to 255 stay grey.
  std::copy_n(palette.begin(), stored_colour_entries(palette_count), table.begin());
  return table;
}
