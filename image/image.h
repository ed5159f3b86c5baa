#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

/// One raster picture: pixels in the form of an uncompressed BMP pixel array (rows bottom-up,
/// each padded to a multiple of 4 bytes, blue-green-red and alpha for 4 bytes per pixel), its
/// position in layer space and, for palette pictures, its colour table.
class Image {
 public:
  /// The empty record: no pixels, every number 0, the palette all 0.
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  /// A new record filled from the picture file found for `name` (the name itself or a variant
  /// of it), read by the reader that the file's first bytes select. Ends the process with a
  /// one-line message when the file cannot be found, opened or read.
  static std::unique_ptr<Image> load(const std::string& name);

  /// Writes the record with the writer that the lower-cased extension of `name` selects. Ends
  /// the process with a one-line message when there is no such writer or the write fails.
  void save(const std::string& name) const;

  /// Composites `layer` over this canvas at the layer's position in layer space, growing the
  /// canvas when the layer reaches past it. Ends the process with a one-line message for a
  /// record that cannot be composited or a canvas that would grow past the program's limits.
  void blend(const Image& layer);

  /// Turns premultiplied colour into straight colour (4 bytes per pixel only).
  void unpremultiply();

  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t stride = 0;
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> pixels;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  std::array<uint32_t, 256> palette{};
  uint32_t palette_count = 0;
  /// What the file held, in words for messages ("8-bit BMP", "palette PNG"); may be empty.
  std::string kind;
};

/// One colour byte of a premultiplied pixel with alpha `alpha` made straight, by the
/// arithmetic of Image::unpremultiply (for alpha 1 to 254).
uint8_t unpremultiply_colour(uint8_t colour, uint8_t alpha);

/// A copy of `image`: every field, and its own copy of the pixels.
std::unique_ptr<Image> copy_image(const Image& image);
