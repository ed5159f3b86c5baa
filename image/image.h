#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "codecs/raster.h"

/// One raster picture: its Raster (pixels in the form of an uncompressed BMP pixel array, rows
/// bottom-up, each padded to a multiple of 4 bytes, blue-green-red and alpha for 4 bytes per
/// pixel, and for palette pictures the colour table), whose fields `width`, `height`,
/// `bytes_per_pixel`, `stride`, `size`, `pixels`, `palette` and `palette_count` are the
/// record's own, and its position in layer space.
class Image : public Raster {
 public:
  /// The empty record: no pixels, every number 0, the palette all 0.
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  /// Turns premultiplied colour into straight colour (4 bytes per pixel only).
  void unpremultiply();

  /// Takes over `raster` as the record's picture, colour table included; the name, offsets
  /// and kind stay.
  void adopt(Raster raster) { static_cast<Raster&>(*this) = std::move(raster); }
  /// The record's picture.
  const Raster& raster() const { return *this; }

  std::string name;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  /// What the file held, in words for messages ("8-bit BMP", "palette PNG"); may be empty.
  std::string kind;

  // Loading, saving and compositing that end the process on a failure; the program calls
  // load_image and prepare_image (image/image_files.h) and CanvasStack (image/blend.h)
  // instead, which hand their failures back.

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
};

/// One colour byte of a premultiplied pixel with alpha `alpha` made straight, by the
/// arithmetic of Image::unpremultiply (for alpha 1 to 254).
uint8_t unpremultiply_colour(uint8_t colour, uint8_t alpha);

/// A copy of `image`: every field, and its own copy of the pixels.
std::unique_ptr<Image> copy_image(const Image& image);

/// A record with `image`'s name, offsets and kind, holding `raster` as its picture.
std::unique_ptr<Image> image_with_raster(const Image& image, Raster raster);
