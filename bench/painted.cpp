#include "bench/painted.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "samples/drawing.h"

namespace {

// The generator's own random numbers (SplitMix64): the same sequence on every machine and
// library version.
class Random {
 public:
  // Each drawing call seeds a generator of its own, so the pixels of one layer do not depend on
  // which layers were drawn before it.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state only counts up by an odd constant, wrapping at 64 bits; the lines below scramble a
    // copy of it, so the returned value is not the state.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * (next() >> 11) * 0x1.0p-53; }

 private:
  // Moves on with each draw, so adding or removing a draw changes all values taken after it from
  // the same generator.
  uint64_t state_;
};

// A hash of a lattice point, uniform over 32 bits.
uint32_t hash(int32_t x, int32_t y, uint32_t seed) {
  // Unsigned arithmetic wraps by definition, so negative coordinates and large products give the
  // same result everywhere. Different multipliers, and the rotation before y enters, keep (x, y)
  // and (y, x) apart.
  uint32_t h = seed * 0x9E3779B1u ^ static_cast<uint32_t>(x) * 0x85EBCA6Bu;
  h = (h << 13 | h >> 19) ^ static_cast<uint32_t>(y) * 0xC2B2AE35u;
  // The shifts bring high bits down and the multiplications carry low bits up, so that
  // neighbouring lattice points get unrelated values.
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// Divides by 2^32: 0 gives 0 and the largest hash gives just under 1, which a double holds
// exactly, so 1 itself is not reached.
double unit(uint32_t h) {
  return h * (1.0 / 4294967296.0);
}

double smooth(double t) {
  return t * t * (3 - 2 * t);
}

double clamp01(double v) {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

// Value noise in [0, 1): lattice values blended smoothly.
double value_noise(double x, double y, uint32_t seed) {
  // floor rather than a plain cast, which rounds towards zero: -0.5 must fall in cell -1 with
  // fraction 0.5.
  const double fx = std::floor(x), fy = std::floor(y);
  const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
  const double tx = smooth(x - fx), ty = smooth(y - fy);
  // The four corners of the cell. Adjacent cells hash the same shared corners, which makes the
  // noise continuous across their border.
  const double a = unit(hash(ix, iy, seed)), b = unit(hash(ix + 1, iy, seed));
  const double c = unit(hash(ix, iy + 1, seed)), d = unit(hash(ix + 1, iy + 1, seed));
  const double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

// Fractal noise in [0, 1): octaves of value noise, each twice as fine and half as strong.
double fractal(double x, double y, uint32_t seed, int octaves) {
  // Needs at least one octave, or the final division would be 0 / 0.
  double sum = 0, weight = 0, amplitude = 1;
  for (int i = 0; i < octaves; ++i) {
    // Each octave has a seed of its own and so reads a different lattice.
    sum += amplitude * value_noise(x, y, seed + 131 * i);
    weight += amplitude;
    amplitude *= 0.5;
    // With a factor of exactly 2, every lattice point of one octave would coincide with one of the
    // next.
    x *= 2.03;
    y *= 2.03;
  }
  // Dividing by the summed amplitudes restores the range: three octaves weigh 1 + 0.5 + 0.25 =
  // 1.75.
  return sum / weight;
}

// Fine grain: a small uniform offset per pixel and channel.
double grain(int x, int y, uint32_t seed, double amplitude) {
  return (unit(hash(x, y, seed)) - 0.5) * 2 * amplitude;
}

uint8_t to_byte(double v) {
  // Clamps before rounding, so shading or grain that overshoots cannot wrap around in the byte.
  // 0.5 gives 127.5, which rounds to 128.
  return static_cast<uint8_t>(std::lround(clamp01(v) * 255));
}

// Components nominally run from 0 to 1 and are not multiplied by alpha; values slightly outside
// are allowed until they are turned into bytes.
struct Rgb {
  double r, g, b;
};

// The elements of a braced list are evaluated left to right, so red, green and blue take their
// draws in a fixed order. Function arguments would not guarantee that.
Rgb random_colour(Random& random, double lo, double hi) {
  return {random.uniform(lo, hi), random.uniform(lo, hi), random.uniform(lo, hi)};
}

// Gives a at t = 0 and b at t = 1. t is not clamped here, so callers keep it in range.
Rgb mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// How rough the paint and the photographs are: the amplitudes of the figures' grain and brush
// texture and of the backgrounds' sensor noise, and the octaves of the backgrounds' texture.
struct Texture {
  double paint_grain, brush, brush_scale, sensor_grain;
  int octaves;
};

constexpr Texture kSmooth = {0.006, 0.12, 1, 0.0025, 4};
constexpr Texture kRough = {0.022, 0.22, 2.5, 0.014, 7};

// A painted stroke of the figure: a capsule around a segment, filled with a colour that is
// shaded by its roundness, lit from the upper left, with a soft or crisp anti-aliased edge.
struct Capsule {
  // The radius and the edge must be above zero, because paint divides by both. Equal end points
  // give a disc.
  double x0, y0, x1, y1, radius;  // in pixels
  // Giving both the same colour switches the shading off, as the glows do.
  Rgb light, dark;
  double edge;     // width of the anti-aliased edge in pixels
  double opacity;  // 1 for paint, less for a glow or shadow
};

// Straight-colour RGBA pixels, top row first.
struct Layer {
  int width = 0, height = 0;
  // Kept as doubles so that overlapping strokes do not pile up rounding errors; the one conversion
  // to bytes happens in write_sprite.
  std::vector<double> rgba;  // 4 per pixel
};

void paint(Layer* layer, const Capsule& s, uint32_t seed, const Texture& texture) {
  const double reach = s.radius + s.edge * 2;
  const int left = std::max(0, static_cast<int>(std::min(s.x0, s.x1) - reach));
  const int right = std::min(layer->width, static_cast<int>(std::max(s.x0, s.x1) + reach) + 1);
  const int top = std::max(0, static_cast<int>(std::min(s.y0, s.y1) - reach));
  const int bottom = std::min(layer->height, static_cast<int>(std::max(s.y0, s.y1) + reach) + 1);
  const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  const double length2 = std::max(dx * dx + dy * dy, 1e-9);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const double px = x + 0.5 - s.x0, py = y + 0.5 - s.y0;
      const double t = clamp01((px * dx + py * dy) / length2);
      const double ox = px - t * dx, oy = py - t * dy;
      const double distance = std::sqrt(ox * ox + oy * oy);
      const double alpha = clamp01((s.radius - distance) / s.edge + 0.5) * s.opacity;
      if (alpha <= 0)
        continue;
      // Roundness: 1 on the axis, 0 at the rim; the light comes from the upper left.
      const double depth = clamp01(1 - distance / s.radius);
      const double bulge = std::sqrt(depth * (2 - depth));
      const double facing = clamp01(0.5 - 0.5 * (ox + oy) / (s.radius * 1.4142));
      const double brush =
          fractal(x * texture.brush_scale / 9.0, y * texture.brush_scale / 23.0, seed, 3) - 0.5;
      const double shade =
          clamp01(0.25 + 0.5 * bulge * facing + 0.35 * facing + texture.brush * brush);
      Rgb colour = mix(s.dark, s.light, shade);
      double* d = &layer->rgba[(size_t{static_cast<size_t>(y)} * layer->width + x) * 4];
      const double c[3] = {colour.r + grain(x, y, seed + 1, texture.paint_grain),
                           colour.g + grain(x, y, seed + 2, texture.paint_grain),
                           colour.b + grain(x, y, seed + 3, texture.paint_grain)};
      // Source-over in straight colour.
      const double out_alpha = alpha + d[3] * (1 - alpha);
      for (int i = 0; i < 3; ++i)
        d[i] = (c[i] * alpha + d[i] * d[3] * (1 - alpha)) / out_alpha;
      d[3] = out_alpha;
    }
  }
}

// One painted figure element within a box of w x h pixels: `kind` 0 a whole figure, 1 hair,
// 2 clothes, 3 a soft shadow and glow, 4 an accessory.
Layer draw_figure(int w, int h, int kind, uint64_t seed, const Texture& texture) {
  Random random(seed);
  Layer layer;
  layer.width = w;
  layer.height = h;
  layer.rgba.assign(size_t{static_cast<size_t>(w)} * h * 4, 0.0);
  const auto jitter = [&random](double v, double by) { return v + random.uniform(-by, by); };
  std::vector<Capsule> strokes;
  const Rgb skin_light = {0.98, 0.86, 0.76}, skin_dark = {0.72, 0.50, 0.42};
  const Rgb cloth = random_colour(random, 0.2, 0.8);
  const Rgb hair = random_colour(random, 0.1, 0.6);
  const Rgb accent = random_colour(random, 0.4, 1.0);
  const auto darker = [](const Rgb& c) { return Rgb{c.r * 0.35, c.g * 0.35, c.b * 0.4}; };
  switch (kind) {
    case 0:  // legs, body, arms, neck, head
      strokes.push_back({jitter(w * 0.42, 8), h * 0.55, w * 0.40, h * 0.96, w * 0.07, skin_light,
                         skin_dark, 1.2, 1});
      strokes.push_back({jitter(w * 0.58, 8), h * 0.55, w * 0.60, h * 0.96, w * 0.07, skin_light,
                         skin_dark, 1.2, 1});
      strokes.push_back(
          {w * 0.5, h * 0.32, w * 0.5, h * 0.58, w * 0.17, cloth, darker(cloth), 1.5, 1});
      strokes.push_back({w * 0.33, h * 0.3, jitter(w * 0.22, 20), h * 0.55, w * 0.05, skin_light,
                         skin_dark, 1.2, 1});
      strokes.push_back({w * 0.67, h * 0.3, jitter(w * 0.78, 20), h * 0.55, w * 0.05, skin_light,
                         skin_dark, 1.2, 1});
      strokes.push_back(
          {w * 0.5, h * 0.2, w * 0.5, h * 0.28, w * 0.05, skin_light, skin_dark, 1.2, 1});
      strokes.push_back(
          {w * 0.5, h * 0.14, w * 0.5, h * 0.15, w * 0.13, skin_light, skin_dark, 1.4, 1});
      break;
    case 1:  // hair: a mass and loose strands
      strokes.push_back(
          {w * 0.5, h * 0.1, w * 0.5, h * 0.14, w * 0.16, hair, darker(hair), 1.5, 1});
      for (int i = 0; i < 9; ++i) {
        const double x = w * (0.34 + 0.04 * i);
        strokes.push_back({x, h * 0.1, jitter(x, 25), jitter(h * 0.33, 40), w * 0.025, hair,
                           darker(hair), 1.3, 1});
      }
      break;
    case 2:  // clothes: a skirt and sleeves
      strokes.push_back(
          {w * 0.5, h * 0.5, w * 0.5, h * 0.66, w * 0.22, cloth, darker(cloth), 1.5, 1});
      strokes.push_back(
          {w * 0.3, h * 0.3, w * 0.26, h * 0.4, w * 0.07, cloth, darker(cloth), 1.5, 1});
      strokes.push_back(
          {w * 0.7, h * 0.3, w * 0.74, h * 0.4, w * 0.07, cloth, darker(cloth), 1.5, 1});
      strokes.push_back(
          {w * 0.5, h * 0.36, w * 0.5, h * 0.46, w * 0.04, accent, darker(accent), 1.2, 1});
      break;
    case 3:  // a soft glow around the figure and its shadow on the ground
      strokes.push_back(
          {w * 0.5, h * 0.15, w * 0.5, h * 0.8, w * 0.3, accent, accent, w * 0.15, 0.25});
      strokes.push_back({w * 0.3,
                         h * 0.97,
                         w * 0.7,
                         h * 0.97,
                         h * 0.015,
                         {0.1, 0.1, 0.15},
                         {0, 0, 0},
                         h * 0.02,
                         0.45});
      break;
    default:  // an accessory: a staff with a jewel
      strokes.push_back({w * 0.2,
                         h * 0.05,
                         w * 0.6,
                         h * 0.95,
                         w * 0.03,
                         {0.6, 0.45, 0.3},
                         {0.25, 0.15, 0.1},
                         1.2,
                         1});
      strokes.push_back(
          {w * 0.2, h * 0.06, w * 0.2, h * 0.07, w * 0.09, accent, darker(accent), 1.4, 1});
      strokes.push_back(
          {w * 0.2, h * 0.06, w * 0.2, h * 0.07, w * 0.22, accent, accent, w * 0.12, 0.3});
      break;
  }
  for (size_t i = 0; i < strokes.size(); ++i)
    paint(&layer, strokes[i], static_cast<uint32_t>(seed) + 977 * static_cast<uint32_t>(i),
          texture);
  return layer;
}

// An opaque background of photographic look: a sky with clouds, a ground with texture, soft
// light falling off to the corners, sensor grain.
std::vector<uint8_t> draw_background(int w, int h, uint64_t seed, const Texture& t) {
  Random random(seed);
  const Rgb zenith = random_colour(random, 0.1, 0.5), horizon = random_colour(random, 0.5, 0.95);
  const Rgb ground_light = random_colour(random, 0.3, 0.7),
            ground_dark = random_colour(random, 0.05, 0.3);
  const double horizon_y = random.uniform(0.45, 0.7);
  const uint32_t s = static_cast<uint32_t>(seed);
  std::vector<uint8_t> rgb(size_t{static_cast<size_t>(w)} * h * 3);
  for (int y = 0; y < h; ++y) {
    const double v = (y + 0.5) / h;
    for (int x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w;
      const double hills = horizon_y + 0.08 * (fractal(u * 3, 0.5, s + 5, 3) - 0.5);
      Rgb colour;
      if (v < hills) {
        const double clouds =
            smooth(clamp01(fractal(u * 4, v * 7, s + 11, t.octaves + 1) * 1.8 - 0.7));
        colour = mix(mix(zenith, horizon, v / hills), {0.95, 0.95, 0.97}, clouds * 0.7);
      } else {
        const double texture = fractal(u * 16, v * 40, s + 17, t.octaves);
        colour = mix(ground_dark, ground_light, clamp01((v - hills) * 2 + 0.6 * texture - 0.1));
      }
      // Blur-like softness of the horizon: the sky shines through the hills' rim.
      const double rim = clamp01(1 - std::fabs(v - hills) * 80);
      colour = mix(colour, horizon, rim * 0.5);
      const double vignette = 1 - 0.35 * ((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5)) * 2;
      uint8_t* d = &rgb[(size_t{static_cast<size_t>(y)} * w + x) * 3];
      d[0] = to_byte(colour.r * vignette + grain(x, y, s + 21, t.sensor_grain));
      d[1] = to_byte(colour.g * vignette + grain(x, y, s + 22, t.sensor_grain));
      d[2] = to_byte(colour.b * vignette + grain(x, y, s + 23, t.sensor_grain));
    }
  }
  return rgb;
}

// Ends the whole program with status 1; callers rely on it not returning.
[[noreturn]] void fail(const std::string& path, const char* what) {
  fprintf(stderr, "make_bench: %s: %s\n", path.c_str(), what);
  exit(1);
}

// A layer file placed in layer space, as the stacks list it.
struct Placed {
  // The path below the set's root folder, as the documents name it. The size is the one after
  // cropping.
  std::string source;
  int left, top, width, height;
};

// Writes `layer` cropped to its visible pixels, premultiplied, with its description: its top
// left pixel lands at (left, top) of layer space.
Placed write_sprite(const std::string& root, const std::string& source, const Layer& layer,
                    int left, int top) {
  // The bounds start inside out, so the first visible pixel sets all four; x1 still at -1 means
  // that none was found.
  int x0 = layer.width, y0 = layer.height, x1 = -1, y1 = -1;
  for (int y = 0; y < layer.height; ++y)
    for (int x = 0; x < layer.width; ++x)
      if (to_byte(layer.rgba[(size_t{static_cast<size_t>(y)} * layer.width + x) * 4 + 3]) != 0) {
        // Visible means that the rounded alpha byte is not 0, the same rounding as in the output,
        // so no border row or column is wholly transparent.
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  if (x1 < 0)
    fail(source, "painted nothing");
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  std::vector<uint8_t> rgba(size_t{static_cast<size_t>(w)} * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double* s =
          &layer.rgba[(size_t{static_cast<size_t>(y + y0)} * layer.width + x + x0) * 4];
      uint8_t* d = &rgba[(size_t{static_cast<size_t>(y)} * w + x) * 4];
      // The colours are multiplied by the rounded alpha, not the exact one, so no colour byte can
      // exceed its alpha byte: 0.5 at alpha 128 gives 64.
      const uint8_t a = to_byte(s[3]);
      for (int i = 0; i < 3; ++i)
        d[i] = static_cast<uint8_t>(std::lround(clamp01(s[i]) * a));
      d[3] = a;
    }
  write_png(root + "/" + source, w, h, rgba, 3);
  // Cropping moves the top left corner. With left = -500 and 200 empty columns the sprite lies at
  // -300, and its hot-spot is 300: the origin as seen from the sprite.
  const int place_x = left + x0, place_y = top + y0;
  write_text(root + "/" + source.substr(0, source.size() - 4) + "+description.txt",
             "Benchmark layer\n#hot-spot\n" + std::to_string(-place_x) + "," +
                 std::to_string(-place_y) + "\n");
  return {source, place_x, place_y, w, h};
}

Placed write_background(const std::string& root, const std::string& source, int w, int h,
                        uint64_t seed, const Texture& texture, int left, int top) {
  write_png(root + "/" + source, w, h, draw_background(w, h, seed, texture), 3, 3);
  write_text(root + "/" + source.substr(0, source.size() - 4) + "+description.txt",
             "Benchmark background\n#hot-spot\n" + std::to_string(-left) + "," +
                 std::to_string(-top) + "\n");
  return {source, left, top, w, h};
}

}  // namespace

long draw_painted_set(const std::string& root, const PaintedParameters& p) {
  const Texture& texture = p.rough ? kRough : kSmooth;
  const std::string folder = "layers/painted";
  make_path(root + "/" + folder);
  const int w = p.width, h = p.height;
  // Layer space: the origin at the bottom centre of the figures.
  const int figure_left = -w / 2, figure_top = -h;
  std::string define =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bs_define>\n"
      " <meta class=\"人物\" id=\"c0\">\n  <meta class=\"サイズ\" id=\"s0\">\n";
  std::string layers =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bs_layer_files>\n"
      " <layerset>\n";
  std::string stacks = "{\"composites\": [\n";
  long composites = 0;
  for (int pose = 0; pose < 2; ++pose) {
    const uint64_t pose_seed = p.seed * 1000003ull + pose * 7919;
    // The parts: figures on transparency, or backgrounds larger than the figures.
    std::vector<Placed> parts;
    for (int i = 0; i < p.groups * p.parts; ++i) {
      const std::string source =
          folder + "/pose" + std::to_string(pose) + "_part" + std::to_string(i) + ".png";
      const uint64_t seed = pose_seed + 31 * i + 1;
      if (pose == 0) {
        parts.push_back(write_sprite(root, source, draw_figure(w, h, 0, seed, texture), figure_left,
                                     figure_top));
      } else {
        const int bw = w * 9 / 5, bh = h * 16 / 15;
        parts.push_back(write_background(root, source, bw, bh, seed, texture, -bw / 2, -bh));
      }
      layers += "  <layer src=\"" + source + "\" z=\"0\"/>\n";
    }
    // The defaults, in stacking order: on the figures hair, clothes, glow, accessory; on the
    // backgrounds the figure, clothes, hair, accessory. The last reaches past the right edge.
    const int kinds[2][4] = {{1, 2, 3, 4}, {0, 2, 1, 4}};
    std::vector<Placed> defaults;
    define += "   <meta class=\"ポーズ\" id=\"p" + std::to_string(pose) + "\">\n";
    for (int k = 0; k < 4; ++k) {
      const std::string source =
          folder + "/pose" + std::to_string(pose) + "_" + std::to_string(k) + ".png";
      const int left = k == 3 ? (pose == 0 ? w * 3 / 10 : w * 7 / 10) : figure_left;
      defaults.push_back(write_sprite(
          root, source, draw_figure(w, h, kinds[pose][k], pose_seed + 500 + k, texture), left,
          figure_top));
      layers += "  <layer src=\"" + source + "\" z=\"" + std::to_string(10 + k) + "\"/>\n";
      define += "    <meta class=\"d" + std::to_string(k) + "\" default=\"on\"><meta id=\"on\" " +
                "src=\"" + source + "\"/></meta>\n";
    }
    for (int o = 0; o < 2; ++o) {
      define += "    <meta class=\"服装\" id=\"o" + std::to_string(o) + "\">\n";
      for (int hs = 0; hs < 2; ++hs) {
        define += "     <meta class=\"髪型\" id=\"h" + std::to_string(hs) + "\">\n";
        for (int g = 0; g < p.groups; ++g) {
          define += "      <meta class=\"g" + std::to_string(g) + "\">\n";
          for (int n = 0; n < p.parts; ++n) {
            const Placed& part = parts[g * p.parts + n];
            define +=
                "       <meta id=\"" + std::to_string(n) + "\" src=\"" + part.source + "\"/>\n";
            // The canvas: the part grown to hold every default.
            int left = part.left, top = part.top, right = part.left + part.width,
                bottom = part.top + part.height;
            for (const Placed& d : defaults) {
              left = std::min(left, d.left), top = std::min(top, d.top);
              right = std::max(right, d.left + d.width),
              bottom = std::max(bottom, d.top + d.height);
            }
            const std::string name = "c0+s0+p" + std::to_string(pose) + "+o" + std::to_string(o) +
                                     "+h" + std::to_string(hs) + "+g" + std::to_string(g) + "+" +
                                     std::to_string(n);
            stacks += std::string(composites > 0 ? ",\n" : "") + "  {\"name\": \"" + name +
                      "\", \"width\": " + std::to_string(right - left) +
                      ", \"height\": " + std::to_string(bottom - top) +
                      ", \"channels\": " + (pose == 0 ? "4" : "3") + ", \"layers\": [";
            stacks += "{\"file\": \"" + part.source +
                      "\", \"left\": " + std::to_string(part.left - left) +
                      ", \"top\": " + std::to_string(part.top - top) + "}";
            for (const Placed& d : defaults)
              stacks += ", {\"file\": \"" + d.source +
                        "\", \"left\": " + std::to_string(d.left - left) +
                        ", \"top\": " + std::to_string(d.top - top) + "}";
            stacks += "]}";
            ++composites;
          }
          define += "      </meta>\n";
        }
        define += "     </meta>\n";
      }
      define += "    </meta>\n";
    }
    define += "   </meta>\n";
  }
  define += "  </meta>\n </meta>\n</bs_define>\n";
  layers += " </layerset>\n</bs_layer_files>\n";
  stacks += "\n]}\n";
  write_text(root + "/bs_define.xml", define);
  write_text(root + "/bs_layer_files.xml", layers);
  write_text(root + "/stacks.json", stacks);
  return composites;
}
