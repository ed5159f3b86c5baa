#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/report.h"
#include "image/image.h"

/// Whether `image` can take part in a composite: 3 or 4 bytes per pixel (the pixel loops would
/// run past other pixels) and as many pixel bytes as its dimensions need. False with the
/// failure line, naming the file, in `report`.
bool composable(const Image& image, Report* report);

/// Whether `image` can be written as a composite with no layer over it: 3 or 4 bytes per pixel,
/// or 1 byte with its own colour table. False with the failure line in `report`.
bool writable_alone(const Image& image, Report* report);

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

  /// The composite in the stack's own `canvas` (the record the stack started from, now
  /// writable): drawn in place when no layer grows it, else rendered and moved into it, which
  /// releases its old buffer.
  void render_into(Image& canvas) const;

 private:
  // Where the canvas stands before one layer, and whether that layer grows it.
  struct Step {
    const Image* layer;
    int64_t x, y;            // the canvas's offsets before the layer
    uint32_t width, height;  // the canvas's size before the layer
    bool grows;
  };
  // Whether any added layer grows the canvas.
  bool grows() const;
  // Draws every added layer onto `canvas`, which has the final size, and sets its stride.
  void draw_layers(Image& canvas) const;

  const Image& canvas_;
  std::vector<Step> steps_;
  int64_t x_, y_;  // the canvas's offsets and size after every layer added
  uint32_t width_, height_;
};
