#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Drawing for the artwork generators: simple shapes in a drawing coordinate space, rendered with
// supersampled edges into straight-colour RGBA, and written out as premultiplied layer files.

/// A straight (not premultiplied) colour, each channel 0 to 1.
struct Colour {
  double r = 0, g = 0, b = 0, a = 1;
};

/// The colour of 8-bit channel values.
Colour rgb(int r, int g, int b, int a = 255);

/// A region of the drawing space: a membership test and a box that holds every member point.
struct Shape {
  std::function<bool(double x, double y)> contains;
  double left = 0, top = 0, right = 0, bottom = 0;
};

/// The ellipse around (cx, cy) with radii rx and ry.
Shape ellipse(double cx, double cy, double rx, double ry);
/// The axis-parallel rectangle from (left, top) to (right, bottom), corners rounded by radius.
Shape rectangle(double left, double top, double right, double bottom, double radius = 0);
/// The points within width / 2 of the segment from (x0, y0) to (x1, y1): a stroke, round ends.
Shape stroke(double x0, double y0, double x1, double y1, double width);
/// A stroke along the circle around (cx, cy) of radius r, from angle `from` to `to` in degrees
/// (0 points right, 90 points down), round ends.
Shape arc(double cx, double cy, double r, double width, double from, double to);
/// The polygon through `points` (x, y pairs), even-odd rule.
Shape polygon(const std::vector<double>& points);
/// The points of `a` that are not in `b`.
Shape subtract(const Shape& a, const Shape& b);
/// The points in both `a` and `b`.
Shape intersect(const Shape& a, const Shape& b);

/// A straight-colour RGBA raster. Drawing coordinates map to pixels by `scale`.
class Canvas {
 public:
  /// A transparent canvas of width x height pixels; `samples` per axis per pixel for edges.
  Canvas(int width, int height, double scale, int samples = 4);

  /// Paints `colour` over the part of the canvas that `shape` covers (source-over).
  void fill(const Shape& shape, Colour colour);
  /// As fill, with a colour running from `top` at drawing y `y0` to `bottom` at `y1`.
  void fill_gradient(const Shape& shape, Colour top, Colour bottom, double y0, double y1);

  /// The smallest pixel box holding every pixel that is not fully transparent.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Box content_box() const;

  /// The pixels of `box` as premultiplied 8-bit RGBA, top row first, rows packed.
  std::vector<uint8_t> premultiplied_rgba(const Box& box) const;

  int width() const { return width_; }
  int height() const { return height_; }
  double scale() const { return scale_; }

 private:
  void paint(const Shape& shape, const std::function<Colour(double y)>& colour_at);

  int width_, height_;
  double scale_;
  int samples_;
  std::vector<Colour> pixels_;
};

/// Writes 8-bit rows (top first) of `channels` samples per pixel (4: RGBA, 3: RGB) as a PNG file
/// at the zlib `compression_level`; ends the process on failure.
void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& pixels,
               int compression_level = 9, int channels = 4);
/// Writes 8-bit RGBA rows (top first) as an uncompressed 32-bit BMP file; ends the process on
/// failure.
void write_bmp32(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba);
/// Writes `text` to `path`; ends the process on failure.
void write_text(const std::string& path, const std::string& text);
/// Creates `path` and every missing directory above it; ends the process on failure.
void make_path(const std::string& path);
