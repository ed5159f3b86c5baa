/*
 * Draws antialiased vector shapes into a pixel buffer in memory and writes pictures, text and
 * directories to disk. A shape pairs a point test with a bounding box, both in drawing units, and
 * shapes combine into new ones by wrapping those tests. Both fills go through one painting
 * routine, which scales the box to pixels, counts the sample points inside the shape and blends
 * the colour over what is there, so later fills cover earlier ones. The finished canvas is
 * measured, then exported as bytes. A failed write ends the process.
 */
#include "samples/drawing.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

[[noreturn]] void fail(const std::string& path, const char* what) {
  fprintf(stderr, "%s: %s (%s)\n", path.c_str(), what, strerror(errno));
  exit(1);
}

// Clamps first, then rounds to nearest: 0.5 gives 127.5 and so 128.
uint8_t to_byte(double value) {
  return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// Low byte first whatever the host's byte order, as BMP fields need: 0x1234 becomes 34 12.
void put_u16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(value & 0xFF);
  out.push_back((value >> 8) & 0xFF);
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

void write_bytes(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    fail(path, "cannot create");
  // Buffered data may reach the disk only in fclose, so its result counts as much as that of
  // fwrite.
  if (fwrite(data, 1, size, file) != size || fclose(file) != 0)
    fail(path, "cannot write");
}

}  // namespace

Colour rgb(int r, int g, int b, int a) {
  return {r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

// The test captures its numbers by value, so the shape outlives this call. Neither radius may be
// 0, since both divide.
Shape ellipse(double cx, double cy, double rx, double ry) {
  return {[=](double x, double y) {
            const double u = (x - cx) / rx, v = (y - cy) / ry;
            return u * u + v * v <= 1.0;
          },
          cx - rx, cy - ry, cx + rx, cy + ry};
}

Shape rectangle(double left, double top, double right, double bottom, double radius) {
  return {[=](double x, double y) {
            if (x < left || x > right || y < top || y > bottom)
              return false;
            // How far the point lies beyond the corner circle's centre on each axis, 0 between the
            // centres. With left 0, right 10 and radius 2, x = 1 gives 1. Only near a corner are
            // both above 0, so straight edges stay whole.
            const double dx = std::max({left + radius - x, 0.0, x - (right - radius)});
            const double dy = std::max({top + radius - y, 0.0, y - (bottom - radius)});
            return dx * dx + dy * dy <= radius * radius;
          },
          left, top, right, bottom};
}

Shape stroke(double x0, double y0, double x1, double y1, double width) {
  const double half = width / 2;
  return {[=](double x, double y) {
            const double vx = x1 - x0, vy = y1 - y0;
            const double length2 = vx * vx + vy * vy;
            // The nearest point of the segment, as a fraction of its length. Clamping it to the
            // ends gives round caps, and a segment of no length becomes a dot.
            double t = length2 > 0 ? ((x - x0) * vx + (y - y0) * vy) / length2 : 0;
            t = std::clamp(t, 0.0, 1.0);
            const double dx = x - (x0 + t * vx), dy = y - (y0 + t * vy);
            return dx * dx + dy * dy <= half * half;
          },
          std::min(x0, x1) - half, std::min(y0, y1) - half, std::max(x0, x1) + half,
          std::max(y0, y1) + half};
}

// Angles are in degrees and grow clockwise on the canvas, where y points down. The box is that of
// the full ring, which also holds the round caps.
Shape arc(double cx, double cy, double r, double width, double from, double to) {
  const double half = width / 2;
  const double a0 = from * std::numbers::pi / 180, a1 = to * std::numbers::pi / 180;
  const double ex0 = cx + r * std::cos(a0), ey0 = cy + r * std::sin(a0);
  const double ex1 = cx + r * std::cos(a1), ey1 = cy + r * std::sin(a1);
  return {[=](double x, double y) {
            const double dx = x - cx, dy = y - cy;
            // atan2 gives -180 to 180 degrees, so the angle is raised by full turns until it
            // reaches the start. In an arc from 150 to 210, a point at -170 becomes 190 and falls
            // inside the sweep.
            double angle = std::atan2(dy, dx);
            while (angle < a0)
              angle += 2 * std::numbers::pi;
            if (angle <= a1)
              return std::fabs(std::hypot(dx, dy) - r) <= half;
            // Outside the sweep only the round caps at the two ends remain.
            const double d0 = std::hypot(x - ex0, y - ey0), d1 = std::hypot(x - ex1, y - ey1);
            return std::min(d0, d1) <= half;
          },
          cx - r - half, cy - r - half, cx + r + half, cy + r + half};
}

// Takes x and y in turns and needs at least one pair; the last point joins back to the first.
Shape polygon(const std::vector<double>& points) {
  Shape shape;
  shape.left = shape.right = points[0];
  shape.top = shape.bottom = points[1];
  for (size_t i = 0; i + 1 < points.size(); i += 2) {
    shape.left = std::min(shape.left, points[i]);
    shape.right = std::max(shape.right, points[i]);
    shape.top = std::min(shape.top, points[i + 1]);
    shape.bottom = std::max(shape.bottom, points[i + 1]);
  }
  shape.contains = [points](double x, double y) {
    bool inside = false;
    const size_t n = points.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
      const double xi = points[2 * i], yi = points[2 * i + 1];
      const double xj = points[2 * j], yj = points[2 * j + 1];
      // Even-odd rule: each edge crossed to the right of the point flips the result. The two
      // comparisons differ only when yi and yj do, so the division is never by zero, and a corner
      // shared by two edges isn't counted twice.
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
        inside = !inside;
    }
    return inside;
  };
  return shape;
}

Shape subtract(const Shape& a, const Shape& b) {
  // Keeps the box of a, since b can only take points away.
  Shape shape = a;
  shape.contains = [a, b](double x, double y) { return a.contains(x, y) && !b.contains(x, y); };
  return shape;
}

Shape intersect(const Shape& a, const Shape& b) {
  Shape shape;
  shape.contains = [a, b](double x, double y) { return a.contains(x, y) && b.contains(x, y); };
  shape.left = std::max(a.left, b.left);
  shape.top = std::max(a.top, b.top);
  shape.right = std::min(a.right, b.right);
  shape.bottom = std::min(a.bottom, b.bottom);
  return shape;
}

// The size is in pixels, while scale is pixels per drawing unit. Samples counts per axis, so 4
// means 16 tests for each pixel.
Canvas::Canvas(int width, int height, double scale, int samples)
    : width_(width),
      height_(height),
      scale_(scale),
      samples_(samples),
      pixels_(static_cast<size_t>(width) * height, Colour{0, 0, 0, 0}) {}

void Canvas::fill(const Shape& shape, Colour colour) {
  paint(shape, [colour](double) { return colour; });
}

void Canvas::fill_gradient(const Shape& shape, Colour top, Colour bottom, double y0, double y1) {
  paint(shape, [=](double y) {
    // Rows above y0 take the top colour and rows below y1 the bottom one; y0 and y1 must differ.
    const double t = std::clamp((y - y0) / (y1 - y0), 0.0, 1.0);
    return Colour{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
                  top.b + (bottom.b - top.b) * t, top.a + (bottom.a - top.a) * t};
  });
}

void Canvas::paint(const Shape& shape, const std::function<Colour(double y)>& colour_at) {
  // The box is rounded outwards and cut to the canvas; x1 and y1 are exclusive.
  const int x0 = std::max(0, static_cast<int>(std::floor(shape.left * scale_)));
  const int y0 = std::max(0, static_cast<int>(std::floor(shape.top * scale_)));
  const int x1 = std::min(width_, static_cast<int>(std::ceil(shape.right * scale_)) + 1);
  const int y1 = std::min(height_, static_cast<int>(std::ceil(shape.bottom * scale_)) + 1);
  const double step = 1.0 / samples_;
  const double total = samples_ * samples_;
  for (int py = y0; py < y1; ++py) {
    const Colour colour = colour_at((py + 0.5) / scale_);
    for (int px = x0; px < x1; ++px) {
      int hits = 0;
      for (int sy = 0; sy < samples_; ++sy)
        for (int sx = 0; sx < samples_; ++sx)
          hits +=
              shape.contains((px + (sx + 0.5) * step) / scale_, (py + (sy + 0.5) * step) / scale_);
      if (hits == 0)
        continue;
      Colour& d = pixels_[static_cast<size_t>(py) * width_ + px];
      // Coverage scales the alpha: an opaque colour hitting 8 of 16 samples blends at 0.5.
      const double sa = colour.a * hits / total;
      const double a = sa + d.a * (1 - sa);
      // A fully transparent colour on an empty pixel would otherwise divide by zero below.
      if (a <= 0)
        continue;
      // Source-over for colours that are not premultiplied, hence the division by the new alpha.
      // The old d.a is read in all three lines, so it must be replaced last.
      d.r = (colour.r * sa + d.r * d.a * (1 - sa)) / a;
      d.g = (colour.g * sa + d.g * d.a * (1 - sa)) / a;
      d.b = (colour.b * sa + d.b * d.a * (1 - sa)) / a;
      d.a = a;
    }
  }
}

Canvas::Box Canvas::content_box() const {
  int left = width_, top = height_, right = -1, bottom = -1;
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      // Judged by the rounded byte, so a pixel too faint to export doesn't widen the box.
      if (to_byte(pixels_[static_cast<size_t>(y) * width_ + x].a) == 0)
        continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (right < 0)
    return {};
  // Both edges are inclusive: left 3 and right 5 make a width of 3.
  return {left, top, right - left + 1, bottom - top + 1};
}

std::vector<uint8_t> Canvas::premultiplied_rgba(const Box& box) const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(box.width) * box.height * 4);
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const Colour& c = pixels_[static_cast<size_t>(y) * width_ + x];
      // Colours are multiplied by the rounded alpha, so no channel exceeds its alpha byte: red 0.5
      // at alpha 128 gives 64. The box must lie within the canvas.
      const uint8_t alpha = to_byte(c.a);
      out.push_back(static_cast<uint8_t>(std::lround(std::clamp(c.r, 0.0, 1.0) * alpha)));
      out.push_back(static_cast<uint8_t>(std::lround(std::clamp(c.g, 0.0, 1.0) * alpha)));
      out.push_back(static_cast<uint8_t>(std::lround(std::clamp(c.b, 0.0, 1.0) * alpha)));
      out.push_back(alpha);
    }
  return out;
}

// Expects rows from the top without padding, width * channels bytes each. Any channel count but 3
// is written as RGBA.
void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& pixels,
               int compression_level, int channels) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    fail(path, "cannot create");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr)
    fail(path, "cannot start the PNG encoder");
  // libpng reports errors by jumping back here, so this must be set before the calls that follow.
  if (setjmp(png_jmpbuf(png)))
    fail(path, "PNG encoding failed");
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8,
               channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, compression_level);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, pixels.data() + static_cast<size_t>(y) * width * channels);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (fclose(file) != 0)
    fail(path, "cannot write");
}

void write_bmp32(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
  // Four-byte pixels need no row padding. A 2 by 1 picture has 8 pixel bytes and a file size of
  // 62.
  const uint32_t pixel_bytes = static_cast<uint32_t>(width) * height * 4;
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  put_u32(out, 54 + pixel_bytes);  // file size
  put_u32(out, 0);                 // reserved
  put_u32(out, 54);                // offset of the pixels
  put_u32(out, 40);                // information header size
  put_u32(out, width);
  put_u32(out, height);  // positive: bottom row first
  put_u16(out, 1);       // planes
  put_u16(out, 32);      // bits per pixel
  for (int i = 0; i < 6; ++i)
    put_u32(out, 0);  // no compression, no size, resolutions, colour counts
  for (int y = height - 1; y >= 0; --y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      // BMP stores blue first, so red and blue swap places.
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  write_bytes(path, out.data(), out.size());
}

void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, text.data(), text.size());
}

void make_path(const std::string& path) {
  // Creates each parent in turn: for a/b/c first a, then a/b. The search starts at 1 to skip a
  // leading slash. Results are ignored here, as a parent often exists and a real failure shows in
  // the last mkdir.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0777);
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    fail(path, "cannot create the directory");
}
