// Draws a synthetic artwork set for timing laminor: large part pictures under every hairstyle,
// default layers per pose, and the two documents. Usage:
//   make_bench <folder> [--characters=N] [--sizes=N] [--poses=N] [--outfits=N]
//              [--hairstyles=N] [--groups=N] [--parts=N] [--defaults=N] [--width=N] [--height=N]
//              [--extra-files=N] [--far=N]
//   make_bench <folder> --painted [--rough] [--groups=N] [--parts=N] [--width=N] [--height=N]
//              [--seed=N]
//   make_bench --help
// The set has characters x sizes x poses x outfits x hairstyles x groups x parts composites.
// Every part picture is width x height pixels; the default layers are smaller, and the last
// default of each pose reaches past the right edge, so that every composite grows once.
// --extra-files puts that many unrelated empty files into every layer folder, as a folder of
// exported artwork often holds. --far moves the last default of each pose N pixels right and
// down (its hot-spot N pixels further up and left), so that every canvas grows to hold it:
// composites far larger than their layers.
// --painted draws instead a set that looks like painted artwork (see bench/painted.h): 2 poses
// x 2 outfits x 2 hairstyles x groups x parts composites (120 by default), and beside the
// documents stacks.json, the layers of every composite for drawing it with another program.
// --rough paints it rougher, closer to real artwork: canvas grain and brush texture in the
// figures, sensor noise and fine detail in the photographic backgrounds.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/painted.h"
#include "samples/drawing.h"

namespace {

struct Parameters {
  int characters = 1, sizes = 1, poses = 2, outfits = 2, hairstyles = 2, groups = 3, parts = 10,
      defaults = 4, width = 1000, height = 1500, extra_files = 0, seed = 1, far = 0;
  bool painted = false, rough = false;
};

struct Flag {
  const char* name;
  int Parameters::*field;
};

const Flag kFlags[] = {
    {"characters", &Parameters::characters},
    {"sizes", &Parameters::sizes},
    {"poses", &Parameters::poses},
    {"outfits", &Parameters::outfits},
    {"hairstyles", &Parameters::hairstyles},
    {"groups", &Parameters::groups},
    {"parts", &Parameters::parts},
    {"defaults", &Parameters::defaults},
    {"width", &Parameters::width},
    {"height", &Parameters::height},
    {"extra-files", &Parameters::extra_files},
    {"seed", &Parameters::seed},
    {"far", &Parameters::far},
};

// A layer written so far: its folder-relative source name.
std::string write_layer(const std::string& root, const std::string& source, const Canvas& canvas,
                        int hot_x, int hot_y) {
  const Canvas::Box box = canvas.content_box();
  write_png(root + "/" + source, box.width, box.height, canvas.premultiplied_rgba(box), 3);
  const std::string stem = source.substr(0, source.size() - 4);
  write_text(root + "/" + stem + "+description.txt", "Benchmark layer\n#hot-spot\n" +
                                                         std::to_string(hot_x - box.x) + "," +
                                                         std::to_string(hot_y - box.y) + "\n");
  return source;
}

// A colour that differs from one index to the next.
Colour colour_of(int index, int alpha = 255) {
  return rgb(60 + (index * 67) % 190, 60 + (index * 113) % 190, 60 + (index * 151) % 190, alpha);
}

// The part picture: an opaque gradient ground with a figure on it, varied by `index`.
Canvas draw_part(const Parameters& p, int index) {
  const double w = p.width, h = p.height;
  Canvas c(p.width, p.height, 1.0, 2);
  c.fill_gradient(rectangle(0, 0, w, h), colour_of(index), colour_of(index + 1), 0, h);
  c.fill(ellipse(w * 0.5, h * 0.25, w * 0.22, w * 0.22), colour_of(index + 2));
  c.fill(polygon({w * 0.3, h * 0.4, w * 0.7, h * 0.4, w * 0.8, h * 0.9, w * 0.2, h * 0.9}),
         colour_of(index + 3));
  for (int i = 0; i < 6; ++i)
    c.fill(ellipse(w * (0.15 + 0.14 * i), h * (0.1 + 0.13 * ((index + i) % 6)), w * 0.05, w * 0.05),
           colour_of(index + 4 + i, 180));
  return c;
}

// Default layer `k` of pose `pose`: a translucent shape over part of the picture; the last one
// reaches past the right edge of the part pictures.
Canvas draw_default(const Parameters& p, int pose, int k, int* hot_x, int* hot_y) {
  const bool last = k == p.defaults - 1;
  const int w = static_cast<int>(p.width * (last ? 0.3 : 0.55));
  const int h = static_cast<int>(p.height * 0.4);
  Canvas c(w, h, 1.0, 2);
  c.fill(ellipse(w * 0.5, h * 0.5, w * 0.48, h * 0.48), colour_of(7 * pose + k, 200));
  c.fill(rectangle(w * 0.2, h * 0.3, w * 0.8, h * 0.7, w * 0.1), colour_of(7 * pose + k + 3, 90));
  // The hot-spot is the layer-space origin, the bottom centre of the part pictures.
  const int left =
      last ? static_cast<int>(p.width * 0.85) : static_cast<int>(p.width * (0.05 + 0.1 * (k % 4)));
  const int top = static_cast<int>(p.height * (0.1 + 0.12 * (k % 5)));
  *hot_x = p.width / 2 - left - (last ? p.far : 0);
  *hot_y = p.height - top - (last ? p.far : 0);
  return c;
}

void print_usage(FILE* stream, const char* program) {
  fprintf(stream, "usage: %s <folder> [--name=value ...]\nnames:", program);
  for (const Flag& flag : kFlags)
    fprintf(stream, " %s", flag.name);
  fputs("\n", stream);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      print_usage(stdout, argv[0]);
      return fflush(stdout) == 0 ? 0 : 2;
    }
  }
  // The folder comes first and is never an option: "--width=9" there makes no folder.
  if (argc < 2 || argv[1][0] == '-') {
    print_usage(stderr, argv[0]);
    return 2;
  }
  Parameters p;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--painted") == 0) {
      p.painted = true;
      continue;
    }
    if (strcmp(argv[i], "--rough") == 0) {
      p.rough = true;
      continue;
    }
    bool known = false;
    for (const Flag& flag : kFlags) {
      const std::string prefix = std::string("--") + flag.name + "=";
      if (strncmp(argv[i], prefix.c_str(), prefix.size()) != 0)
        continue;
      p.*flag.field = atoi(argv[i] + prefix.size());
      known = p.*flag.field > 0 ||
              ((flag.field == &Parameters::extra_files || flag.field == &Parameters::far) &&
               p.*flag.field == 0);
    }
    if (!known) {
      fprintf(stderr, "%s: unknown or non-positive parameter %s\n", argv[0], argv[i]);
      return 2;
    }
  }

  const std::string root = argv[1];
  if (p.painted) {
    PaintedParameters painted;
    const auto given = [argc, argv](const char* name) {
      for (int i = 2; i < argc; ++i)
        if (strncmp(argv[i], name, strlen(name)) == 0)
          return true;
      return false;
    };
    if (given("--groups="))
      painted.groups = p.groups;
    if (given("--parts="))
      painted.parts = p.parts;
    if (given("--width="))
      painted.width = p.width;
    if (given("--height="))
      painted.height = p.height;
    painted.seed = static_cast<unsigned>(p.seed);
    painted.rough = p.rough;
    const long composites = draw_painted_set(root, painted);
    printf("painted set of %ld composites described, in %s\n", composites, root.c_str());
    return 0;
  }
  std::string define = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bs_define>\n";
  std::string layers = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bs_layer_files>\n";
  int drawn = 0;
  for (int ch = 0; ch < p.characters; ++ch) {
    define += " <meta class=\"人物\" id=\"c" + std::to_string(ch) + "\">\n";
    for (int size = 0; size < p.sizes; ++size) {
      const std::string folder = "layers/c" + std::to_string(ch) + "s" + std::to_string(size);
      make_path(root + "/" + folder);
      for (int i = 0; i < p.extra_files; ++i)
        write_text(root + "/" + folder + "/unrelated" + std::to_string(i) + ".txt", "");
      layers += " <layerset>\n";
      define += "  <meta class=\"サイズ\" id=\"s" + std::to_string(size) + "\">\n";

      std::vector<std::string> part_sources;
      for (int g = 0; g < p.groups; ++g)
        for (int n = 0; n < p.parts; ++n) {
          const int index = g * p.parts + n;
          const std::string source = folder + "/part" + std::to_string(index) + ".png";
          write_layer(root, source, draw_part(p, index + ch * 31 + size * 17), p.width / 2,
                      p.height);
          part_sources.push_back(source);
          layers += "  <layer src=\"" + source + "\" z=\"0\"/>\n";
          ++drawn;
        }

      for (int pose = 0; pose < p.poses; ++pose) {
        define += "   <meta class=\"ポーズ\" id=\"p" + std::to_string(pose) + "\">\n";
        for (int k = 0; k < p.defaults; ++k) {
          int hot_x = 0, hot_y = 0;
          const Canvas canvas = draw_default(p, pose, k, &hot_x, &hot_y);
          const std::string source =
              folder + "/pose" + std::to_string(pose) + "_" + std::to_string(k) + ".png";
          write_layer(root, source, canvas, hot_x, hot_y);
          ++drawn;
          // Listed in one order, stacked in the reverse one.
          layers += "  <layer src=\"" + source + "\" z=\"" + std::to_string(100 - k) + "\"/>\n";
          define += "    <meta class=\"d" + std::to_string(k) +
                    "\" default=\"on\"><meta id=\"on\" " + "src=\"" + source + "\"/></meta>\n";
        }
        for (int o = 0; o < p.outfits; ++o) {
          define += "    <meta class=\"服装\" id=\"o" + std::to_string(o) + "\">\n";
          for (int hs = 0; hs < p.hairstyles; ++hs) {
            define += "     <meta class=\"髪型\" id=\"h" + std::to_string(hs) + "\">\n";
            for (int g = 0; g < p.groups; ++g) {
              define += "      <meta class=\"g" + std::to_string(g) + "\">\n";
              for (int n = 0; n < p.parts; ++n)
                define += "       <meta id=\"" + std::to_string(n) + "\" src=\"" +
                          part_sources[g * p.parts + n] + "\"/>\n";
              define += "      </meta>\n";
            }
            define += "     </meta>\n";
          }
          define += "    </meta>\n";
        }
        define += "   </meta>\n";
      }
      define += "  </meta>\n";
      layers += " </layerset>\n";
    }
    define += " </meta>\n";
  }
  define += "</bs_define>\n";
  layers += "</bs_layer_files>\n";
  write_text(root + "/bs_define.xml", define);
  write_text(root + "/bs_layer_files.xml", layers);

  const long composites =
      1L * p.characters * p.sizes * p.poses * p.outfits * p.hairstyles * p.groups * p.parts;
  printf("%d layers drawn, %ld composites described, in %s\n", drawn, composites, root.c_str());
  return 0;
}
