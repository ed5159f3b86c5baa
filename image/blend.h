#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/report.h"
#include "image/image.h"

/// Ends the process with a one-line message naming the file when `image` cannot take part in
/// a composite: other than 3 or 4 bytes per pixel (the pixel loops would run past such pixels),
/// or fewer pixel bytes than its dimensions need.
void check_composable(const Image& image);

/// check_composable's test without ending the process: false with the failure line in
/// `report`.
bool composable(const Image& image, Report* report);

/// Whether `image` can be written as a composite with no layer over it: 3 or 4 bytes per pixel,
/// or 1 byte with its own colour table. False with the failure line in `report`.
bool writable_alone(const Image& image, Report* report);

/// Grows `canvas` (pixels, size, width, height, offsets; never its bytes per pixel) until it
/// covers `layer` in layer space, then composites the layer onto it. Does not set the canvas's
/// stride. Ends the process with a one-line message naming the file when either record has
/// other than 3 or 4 bytes per pixel or fewer pixel bytes than its dimensions need, or when the
/// grown canvas would pass the program's size limits.
void grow_canvas(Image& canvas, const Image& layer);

/// Composites the source pixels over the destination pixels with its top-left pixel at column
/// `x`, row `y` (counted from the top) of the destination. Both hold 3 or 4 bytes per pixel in
/// rows bottom-up with strides computed from their dimensions; the source must lie wholly
/// inside the destination (nothing is clipped).
void blend_pixels(uint8_t* destination, uint32_t destination_width, uint32_t destination_height,
                  uint32_t destination_bytes_per_pixel, const uint8_t* source,
                  uint32_t source_width, uint32_t source_height, uint32_t source_bytes_per_pixel,
                  uint32_t x, uint32_t y);

/// A canvas and the layers to go over it, composited as successive Image::blend calls would
/// leave it, but with the canvas allocated once at its final size. Layers are added one by one
/// (each checked as Image::blend checks it); render then draws them all.
class CanvasStack {
 public:
  /// Starts from `canvas`, which must outlive the stack and is never changed.
  explicit CanvasStack(const Image& canvas);

  /// Takes in the next layer (which must outlive the stack): false, with the failure line that
  /// Image::blend would give in `report`, when the canvas or the layer cannot be composited or
  /// the canvas would grow past the program's limits.
  bool add(const Image& layer, Report* report);

  /// The composite: the canvas with every added layer drawn over it, byte for byte what the
  /// blends would give (stride set as Image::blend sets it).
  std::unique_ptr<Image> render() const;

 private:
  // Where the canvas stands before one layer, and whether that layer grows it.
  struct Step {
    const Image* layer;
    int64_t x, y;          // the canvas's offsets before the layer
    uint32_t width, height;  // the canvas's size before the layer
    bool grows;
  };
  const Image& canvas_;
  std::vector<Step> steps_;
  int64_t x_, y_;  // the canvas's offsets and size after every layer added
  uint32_t width_, height_;
};
