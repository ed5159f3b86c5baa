// Draws the sample artwork set: layer pictures with their description files, and the
// definition and layer list documents that describe them. Usage: make_samples <folder>.
//
// Every figure is drawn in a drawing space of 240 x 360 units whose layer-space origin is the
// point between the feet (120, 340); the small size halves every measure. Each layer picture is
// cut to the box of its visible pixels and its description file places it on that origin.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "samples/drawing.h"

namespace {

constexpr double kDrawingWidth = 240;
constexpr double kDrawingHeight = 360;
constexpr double kOriginX = 120;
constexpr double kOriginY = 340;

struct Size {
  std::string id;
  double scale;
};

struct Character {
  std::string id;
  std::string name;
  Colour skin, skin_shade, hair, eye, background, shoes;
  std::vector<std::string> outfits, hairstyles, eyes, mouths;
};

const std::vector<Size> kSizes = {{"L", 1.0}, {"S", 0.5}};
const std::vector<std::string> kPoses = {"stand", "wave"};

const std::vector<Character> kCharacters = {
    {"hana",
     "Hana",
     rgb(255, 226, 200),
     rgb(240, 200, 172),
     rgb(120, 72, 40),
     rgb(70, 120, 60),
     rgb(214, 232, 250),
     rgb(150, 50, 40),
     {"school", "casual"},
     {"short", "long"},
     {"open", "closed", "happy", "wink"},
     {"smile", "open", "flat"}},
    {"sora",
     "Sora",
     rgb(236, 196, 164),
     rgb(214, 170, 140),
     rgb(40, 50, 110),
     rgb(150, 70, 40),
     rgb(250, 238, 206),
     rgb(40, 80, 160),
     {"dress"},
     {"twintails"},
     {"open", "closed"},
     {"smile", "open"}},
};

const Colour kWhite = rgb(255, 255, 255);
const Colour kLine = rgb(70, 40, 40);

// One layer picture of a character at one size.
struct Layer {
  std::string folder;  // "layers/<character>/<size>/"
  std::string stem;    // file name without extension
  Canvas canvas;
};

Layer new_layer(const Character& character, const Size& size, const std::string& stem) {
  const int width = static_cast<int>(kDrawingWidth * size.scale);
  const int height = static_cast<int>(kDrawingHeight * size.scale);
  return {"layers/" + character.id + "/" + size.id + "/", stem, Canvas(width, height, size.scale)};
}

// Where a layer's description text goes.
enum class Description {
  text_file,          // <stem>+description.txt, with LF line ends
  windows_text_file,  // <stem>+description.txt, with CR LF line ends
  container,          // only inside <stem>.eri, for blurbex to copy out
};

// Appends a container record: its 8-byte tag, the body length, 4 unused bytes, the body.
void append_record(std::string& out, const char (&tag)[9], const std::string& body) {
  out.append(tag, 8);
  const uint32_t length = static_cast<uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.append(4, '\0');
  out += body;
}

// An image container carrying `text` (ASCII) as its UTF-16LE description: a 64-byte preamble,
// a stand-in picture record that blurbex skips, then the header record whose sub-records hold
// the description.
std::string description_container(const std::string& text) {
  std::string preamble = "laminor sample container";
  preamble.resize(64, '\0');
  std::string description = "\xFF\xFE";
  for (char c : text) {
    description.push_back(c);
    description.push_back('\0');
  }
  std::string header;
  append_record(header, "filehead", std::string(16, '\x01'));
  append_record(header, "descript", description);
  std::string container = preamble;
  append_record(container, "preview ", std::string(32, '\x7F'));
  append_record(container, "Header  ", header);
  append_record(container, "picture ", std::string(64, '\x55'));
  return container;
}

// Writes the layer's picture under `file_name` (in the layer's folder) and its description,
// whose hot-spot puts the drawing origin on the layer-space origin.
void save_layer(const std::string& root, const Layer& layer, const std::string& file_name,
                const std::string& what, Description where) {
  const Canvas::Box box = layer.canvas.content_box();
  const std::vector<uint8_t> rgba = layer.canvas.premultiplied_rgba(box);
  const std::string path = root + "/" + layer.folder + file_name;
  if (file_name.ends_with(".bmp"))
    write_bmp32(path, box.width, box.height, rgba);
  else
    write_png(path, box.width, box.height, rgba);

  const int hot_x = static_cast<int>(kOriginX * layer.canvas.scale()) - box.x;
  const int hot_y = static_cast<int>(kOriginY * layer.canvas.scale()) - box.y;
  const char* end = where == Description::text_file ? "\n" : "\r\n";
  std::string text = std::string("Sample artwork for laminor, drawn by make_samples.") + end;
  text += what + end;
  text += std::string("#hot-spot") + end;
  text += std::to_string(hot_x) + "," + std::to_string(hot_y) + end;
  if (where == Description::container)
    write_text(root + "/" + layer.folder + layer.stem + ".eri", description_container(text));
  else
    write_text(root + "/" + layer.folder + layer.stem + "+description.txt", text);
}

void draw_background(Canvas& c, const Character& ch) {
  c.fill(rectangle(10, 10, 230, 350, 16), ch.background);
  const Colour floor = rgb(255, 255, 255, 110);
  c.fill_gradient(rectangle(10, 300, 230, 350, 16), rgb(255, 255, 255, 0), floor, 300, 350);
}

void draw_back_hair(Canvas& c, const Character& ch, const std::string& style) {
  if (style == "short") {
    c.fill(ellipse(120, 98, 56, 54), ch.hair);
    c.fill(rectangle(66, 98, 174, 150, 14), ch.hair);
  } else if (style == "long") {
    c.fill(ellipse(120, 98, 58, 56), ch.hair);
    c.fill(rectangle(62, 98, 178, 240, 26), ch.hair);
  } else {  // twintails
    c.fill(ellipse(120, 98, 54, 52), ch.hair);
    c.fill(ellipse(50, 150, 19, 52), ch.hair);
    c.fill(ellipse(190, 150, 19, 52), ch.hair);
  }
}

void draw_outfit(Canvas& c, const std::string& outfit) {
  if (outfit == "school") {
    c.fill(polygon({86, 156, 154, 156, 176, 262, 64, 262}), rgb(40, 56, 104));
    c.fill(polygon({94, 156, 146, 156, 120, 192}), kWhite);
    c.fill(polygon({100, 156, 140, 156, 120, 184}), rgb(40, 56, 104));
    c.fill(ellipse(120, 190, 7, 5), rgb(210, 40, 50));
    c.fill(rectangle(66, 248, 174, 254), kWhite);
  } else if (outfit == "casual") {
    c.fill(rectangle(84, 156, 156, 224, 12), rgb(245, 150, 60));
    c.fill(rectangle(84, 186, 156, 196), rgb(255, 230, 120));
    c.fill(polygon({86, 218, 154, 218, 160, 262, 124, 262, 120, 244, 116, 262, 80, 262}),
           rgb(60, 92, 150));
  } else {  // dress
    c.fill(polygon({88, 156, 152, 156, 182, 264, 58, 264}), rgb(70, 150, 100));
    c.fill(rectangle(90, 196, 150, 204), kWhite);
    c.fill(ellipse(120, 200, 6, 6), rgb(250, 210, 60));
  }
}

void draw_eye(Canvas& c, const Character& ch, double x, const std::string& kind) {
  const double y = 108;
  if (kind == "closed") {
    c.fill(arc(x, y - 4, 9, 3, 20, 160), kLine);
    return;
  }
  if (kind == "happy") {
    c.fill(arc(x, y + 4, 9, 3, 200, 340), kLine);
    return;
  }
  c.fill(ellipse(x, y, 9, 11), kWhite);
  c.fill(ellipse(x, y + 1, 6.5, 8.5), ch.eye);
  c.fill(ellipse(x, y + 2, 3, 4), rgb(20, 20, 30));
  c.fill(ellipse(x + 2.5, y - 3, 2, 2), kWhite);
  c.fill(arc(x, y + 2, 11, 2.5, 205, 335), kLine);
}

void draw_head(Canvas& c, const Character& ch) {
  c.fill(ellipse(74, 106, 7, 10), ch.skin_shade);
  c.fill(ellipse(166, 106, 7, 10), ch.skin_shade);
  c.fill(ellipse(120, 100, 46, 48), ch.skin);
}

void draw_eyes(Canvas& c, const Character& ch, const std::string& eyes) {
  draw_eye(c, ch, 102, eyes == "wink" ? "open" : eyes);
  draw_eye(c, ch, 138, eyes == "wink" ? "closed" : eyes);
}

void draw_blush(Canvas& c) {
  c.fill(ellipse(92, 124, 7, 4), rgb(255, 120, 130, 90));
  c.fill(ellipse(148, 124, 7, 4), rgb(255, 120, 130, 90));
}

void draw_mouth(Canvas& c, const std::string& mouth) {
  if (mouth == "smile") {
    c.fill(arc(120, 122, 9, 3, 30, 150), rgb(150, 50, 50));
  } else if (mouth == "open") {
    const Shape inside = ellipse(120, 131, 8, 7);
    c.fill(inside, rgb(130, 30, 40));
    c.fill(intersect(ellipse(120, 137, 6, 4), inside), rgb(240, 120, 130));
  } else {  // flat
    c.fill(stroke(113, 131, 127, 131, 3), rgb(150, 50, 50));
  }
}

void draw_face(Canvas& c, const Character& ch, const std::string& eyes, const std::string& mouth) {
  draw_head(c, ch);
  draw_eyes(c, ch, eyes);
  draw_blush(c);
  draw_mouth(c, mouth);
}

void draw_fringe(Canvas& c, const Character& ch, const std::string& style) {
  const Shape cap = ellipse(120, 98, 50, 52);
  if (style == "short") {
    c.fill(intersect(cap, polygon({60, 30,  180, 30,  180, 96, 162, 80, 148, 96, 134,
                                   78, 120, 94,  106, 78,  92, 96,  78, 80,  60, 96})),
           ch.hair);
  } else if (style == "long") {
    c.fill(intersect(cap, polygon({60, 30, 180, 30, 180, 104, 152, 74, 96, 90, 60, 104})), ch.hair);
  } else {  // twintails
    c.fill(intersect(cap, rectangle(60, 30, 180, 84)), ch.hair);
    c.fill(ellipse(64, 104, 7, 7), rgb(230, 70, 90));
    c.fill(ellipse(176, 104, 7, 7), rgb(230, 70, 90));
  }
}

void draw_body(Canvas& c, const Character& ch, const std::string& pose) {
  c.fill(stroke(80, 166, 70, 238, 14), ch.skin);
  c.fill(ellipse(69, 244, 8, 8), ch.skin);
  if (pose == "wave") {
    c.fill(stroke(160, 166, 194, 122, 14), ch.skin);
    c.fill(stroke(194, 122, 202, 86, 13), ch.skin);
    c.fill(ellipse(203, 78, 9, 9), ch.skin);
  } else {
    c.fill(stroke(160, 166, 170, 238, 14), ch.skin);
    c.fill(ellipse(171, 244, 8, 8), ch.skin);
  }
  c.fill(stroke(108, 258, 106, 326, 15), ch.skin);
  c.fill(stroke(132, 258, 134, 326, 15), ch.skin);
}

void draw_shoes(Canvas& c, const Character& ch) {
  c.fill(ellipse(104, 331, 12, 7), ch.shoes);
  c.fill(ellipse(136, 331, 12, 7), ch.shoes);
}

void draw_shadow(Canvas& c) {
  c.fill(ellipse(120, 338, 62, 9), rgb(0, 0, 0, 70));
}

std::string base_stem(const std::string& outfit, const std::string& hair, const std::string& eyes,
                      const std::string& mouth) {
  return outfit + "_" + hair + "_" + eyes + "_" + mouth;
}

// Draws every layer of one character at one size.
void draw_character(const std::string& root, const Character& ch, const Size& size) {
  make_path(root + "/layers/" + ch.id + "/" + size.id);
  const std::string who = ch.name + ", size " + size.id;

  for (const std::string& outfit : ch.outfits)
    for (const std::string& hair : ch.hairstyles) {
      // The pictures of the eye parts carry the first mouth; those of the mouth parts the
      // first eyes. The picture with both firsts serves both groups.
      std::vector<std::pair<std::string, std::string>> faces;
      for (const std::string& eyes : ch.eyes)
        faces.push_back({eyes, ch.mouths[0]});
      for (size_t i = 1; i < ch.mouths.size(); ++i)
        faces.push_back({ch.eyes[0], ch.mouths[i]});
      for (const auto& [eyes, mouth] : faces) {
        Layer layer = new_layer(ch, size, base_stem(outfit, hair, eyes, mouth));
        Canvas& c = layer.canvas;
        draw_background(c, ch);
        draw_back_hair(c, ch, hair);
        c.fill(rectangle(110, 130, 130, 162, 4), ch.skin_shade);
        draw_outfit(c, outfit);
        draw_face(c, ch, eyes, mouth);
        draw_fringe(c, ch, hair);
        save_layer(root, layer, layer.stem + ".png",
                   who + ": " + outfit + ", " + hair + " hair, eyes " + eyes + ", mouth " + mouth,
                   Description::text_file);
      }
    }

  for (const std::string& pose : kPoses) {
    Layer layer = new_layer(ch, size, "body_" + pose);
    draw_body(layer.canvas, ch, pose);
    save_layer(root, layer, layer.stem + ".png", who + ": arms and legs, pose " + pose,
               Description::text_file);
  }

  Layer shoes = new_layer(ch, size, "shoes");
  draw_shoes(shoes.canvas, ch);
  // A 32-bit BMP layer, with a description file in Windows line ends; for the small Sora the
  // description comes only in an image container, which blurbex turns into the file.
  save_layer(
      root, shoes, "shoes.bmp", who + ": shoes",
      ch.id == "sora" && size.id == "S" ? Description::container : Description::windows_text_file);

  Layer shadow = new_layer(ch, size, "shadow");
  draw_shadow(shadow.canvas);
  // A picture file whose name carries a position, found through the variant search.
  save_layer(root, shadow, "shadow+x-62y-9.png", who + ": shadow", Description::text_file);
}

// The definition document: characters, sizes, poses (with their default layers), outfits,
// hairstyles, and the eye and mouth part groups.
std::string definition_document() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<!-- Sample definition document for laminor, written by make_samples. -->\n";
  xml += "<bs_define>\n";
  for (const Character& ch : kCharacters) {
    xml += "  <meta class=\"人物\" id=\"" + ch.id + "\">\n";
    for (const Size& size : kSizes) {
      const std::string folder = "layers/" + ch.id + "/" + size.id + "/";
      xml += "    <meta class=\"サイズ\" id=\"" + size.id + "\">\n";
      for (const std::string& pose : kPoses) {
        xml += "      <meta class=\"ポーズ\" id=\"" + pose + "\">\n";
        xml += "        <meta class=\"body\" default=\"" + pose + "\">\n";
        for (const std::string& body : kPoses)
          xml +=
              "          <meta id=\"" + body + "\" src=\"" + folder + "body_" + body + ".png\"/>\n";
        xml += "        </meta>\n";
        xml += "        <meta class=\"shoes\" default=\"on\">\n";
        xml += "          <meta id=\"on\" src=\"" + folder + "shoes.bmp\"/>\n";
        xml += "        </meta>\n";
        xml += "        <meta class=\"shadow\" default=\"on\">\n";
        xml += "          <meta id=\"on\" src=\"" + folder + "shadow.png\"/>\n";
        xml += "        </meta>\n";
        for (const std::string& outfit : ch.outfits) {
          xml += "        <meta class=\"服装\" id=\"" + outfit + "\">\n";
          for (const std::string& hair : ch.hairstyles) {
            xml += "          <meta class=\"髪型\" id=\"" + hair + "\">\n";
            xml += "            <meta class=\"eyes\">\n";
            for (const std::string& eyes : ch.eyes)
              xml += "              <meta id=\"" + eyes + "\" src=\"" + folder +
                     base_stem(outfit, hair, eyes, ch.mouths[0]) + ".png\"/>\n";
            xml += "            </meta>\n";
            xml += "            <meta class=\"mouth\">\n";
            for (const std::string& mouth : ch.mouths)
              xml += "              <meta id=\"" + mouth + "\" src=\"" + folder +
                     base_stem(outfit, hair, ch.eyes[0], mouth) + ".png\"/>\n";
            xml += "            </meta>\n";
            xml += "          </meta>\n";
          }
          xml += "        </meta>\n";
        }
        xml += "      </meta>\n";
      }
      xml += "    </meta>\n";
    }
    xml += "  </meta>\n";
  }
  xml += "</bs_define>\n";
  return xml;
}

// The layer list document: one layer set per character and size. The shadow goes lowest, the
// arms and legs over it, the shoes on top; the part pictures are listed so that their set is
// found (their own z is never used).
std::string layer_list_document() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<!-- Sample layer list document for laminor, written by make_samples. -->\n";
  xml += "<bs_layer_files>\n";
  for (const Character& ch : kCharacters)
    for (const Size& size : kSizes) {
      const std::string folder = "layers/" + ch.id + "/" + size.id + "/";
      xml += "  <layerset>\n";
      xml += "    <layer src=\"" + folder + "shoes.bmp\" z=\"30\"/>\n";
      for (const std::string& pose : kPoses)
        xml += "    <layer src=\"" + folder + "body_" + pose + ".png\" z=\"20\"/>\n";
      xml += "    <layer src=\"" + folder + "shadow.png\" z=\"10\"/>\n";
      for (const std::string& outfit : ch.outfits)
        for (const std::string& hair : ch.hairstyles) {
          for (const std::string& eyes : ch.eyes)
            xml += "    <layer src=\"" + folder + base_stem(outfit, hair, eyes, ch.mouths[0]) +
                   ".png\" z=\"0\"/>\n";
          for (size_t i = 1; i < ch.mouths.size(); ++i)
            xml += "    <layer src=\"" + folder +
                   base_stem(outfit, hair, ch.eyes[0], ch.mouths[i]) + ".png\" z=\"0\"/>\n";
        }
      xml += "  </layerset>\n";
    }
  xml += "</bs_layer_files>\n";
  return xml;
}

// ---- The layered set: the same figures cut the way an artist splits them, one picture per
// piece, for a definition document of the layered model (layered/).

// One piece of the layered set: what it is called, what it shows, and how it is drawn.
struct Piece {
  std::string stem;
  std::string what;
  void (*draw)(Canvas& c, const Character& ch, const std::string& variant);
  std::string variant;
};

// Saves one piece of the layered set into root/layered/.
void save_piece(const std::string& root, const Character& ch, const Size& size,
                const Piece& piece) {
  Layer layer = new_layer(ch, size, piece.stem);
  piece.draw(layer.canvas, ch, piece.variant);
  save_layer(root + "/layered", layer, layer.stem + ".png",
             ch.name + ", size " + size.id + ": " + piece.what, Description::text_file);
}

// Every piece of one character at one size: the background, the shadow, the head and the shoes
// (the same in every picture), the arms and legs of each pose, the clothes of each outfit, the
// back hair and the fringe of each hairstyle, and each pair of eyes and each mouth.
std::vector<Piece> pieces(const Character& ch) {
  std::vector<Piece> all = {
      {"background", "background",
       [](Canvas& c, const Character& k, const std::string&) { draw_background(c, k); }, ""},
      {"shadow", "shadow", [](Canvas& c, const Character&, const std::string&) { draw_shadow(c); },
       ""},
      {"head", "head and neck",
       [](Canvas& c, const Character& k, const std::string&) {
         c.fill(rectangle(110, 130, 130, 162, 4), k.skin_shade);
         draw_head(c, k);
         draw_blush(c);
       },
       ""},
      {"shoes", "shoes",
       [](Canvas& c, const Character& k, const std::string&) { draw_shoes(c, k); }, ""},
  };
  for (const std::string& pose : kPoses)
    all.push_back({"body_" + pose, "arms and legs, pose " + pose,
                   [](Canvas& c, const Character& k, const std::string& v) { draw_body(c, k, v); },
                   pose});
  for (const std::string& outfit : ch.outfits)
    all.push_back({"clothes_" + outfit, "clothes, " + outfit,
                   [](Canvas& c, const Character&, const std::string& v) { draw_outfit(c, v); },
                   outfit});
  for (const std::string& hair : ch.hairstyles) {
    all.push_back(
        {"hair_" + hair + "_back", hair + " hair, back",
         [](Canvas& c, const Character& k, const std::string& v) { draw_back_hair(c, k, v); },
         hair});
    all.push_back(
        {"hair_" + hair + "_front", hair + " hair, fringe",
         [](Canvas& c, const Character& k, const std::string& v) { draw_fringe(c, k, v); }, hair});
  }
  for (const std::string& eyes : ch.eyes)
    all.push_back({"eyes_" + eyes, "eyes " + eyes,
                   [](Canvas& c, const Character& k, const std::string& v) { draw_eyes(c, k, v); },
                   eyes});
  for (const std::string& mouth : ch.mouths)
    all.push_back({"mouth_" + mouth, "mouth " + mouth,
                   [](Canvas& c, const Character&, const std::string& v) { draw_mouth(c, v); },
                   mouth});
  return all;
}

// A default layer: a child of its level naming `chosen` among `ids`, each a picture
// `<stem_of(id)>.png` in `folder`.
std::string default_element(const std::string& indent, const std::string& what,
                            const std::string& chosen, const std::vector<std::string>& ids,
                            const std::string& folder,
                            const std::function<std::string(const std::string&)>& stem_of) {
  std::string xml = indent + "<meta class=\"" + what + "\" default=\"" + chosen + "\">\n";
  for (const std::string& id : ids)
    xml += indent + "  <meta id=\"" + id + "\" src=\"" + folder + stem_of(id) + ".png\"/>\n";
  return xml + indent + "</meta>\n";
}

// A part group of `ids`, each a picture `<prefix><id>.png` in `folder`.
std::string part_group(const std::string& indent, const std::string& group_class,
                       const std::vector<std::string>& ids, const std::string& folder) {
  std::string xml = indent + "<meta class=\"" + group_class + "\">\n";
  for (const std::string& id : ids)
    xml += indent + "  <meta id=\"" + id + "\" src=\"" + folder + group_class + "_" + id +
           ".png\"/>\n";
  return xml + indent + "</meta>\n";
}

std::string body_stem(const std::string& pose) {
  return "body_" + pose;
}
std::string clothes_stem(const std::string& outfit) {
  return "clothes_" + outfit;
}
std::string back_hair_stem(const std::string& hair) {
  return "hair_" + hair + "_back";
}
std::string fringe_stem(const std::string& hair) {
  return "hair_" + hair + "_front";
}

// The hairstyles of one outfit in the layered document: the hair's two layers as defaults, the
// eyes and the mouth as part groups.
std::string layered_hairstyles(const Character& ch, const std::string& folder) {
  std::string xml;
  for (const std::string& hair : ch.hairstyles) {
    xml += "          <meta class=\"髪型\" id=\"" + hair + "\">\n";
    xml +=
        default_element("            ", "hair_back", hair, ch.hairstyles, folder, back_hair_stem);
    xml += part_group("            ", "eyes", ch.eyes, folder);
    xml += part_group("            ", "mouth", ch.mouths, folder);
    xml += default_element("            ", "hair_front", hair, ch.hairstyles, folder, fringe_stem);
    xml += "          </meta>\n";
  }
  return xml;
}

// The definition document of the layered set: the pieces that every picture of a size shares
// are defaults of the size, the arms and legs defaults of the pose, the clothes of the outfit,
// the hair of the hairstyle; the eyes and the mouth are part groups, so every picture takes one
// pair of eyes and one mouth.
std::string layered_definition_document() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<!-- Sample definition document of the layered model, written by make_samples. -->\n";
  xml += "<bs_define model=\"layered\">\n";
  for (const Character& ch : kCharacters) {
    xml += "  <meta class=\"人物\" id=\"" + ch.id + "\">\n";
    for (const Size& size : kSizes) {
      const std::string folder = "layers/" + ch.id + "/" + size.id + "/";
      xml += "    <meta class=\"サイズ\" id=\"" + size.id + "\">\n";
      for (const char* piece : {"background", "shadow", "head", "shoes"})
        xml += default_element("      ", piece, "on", {"on"}, folder,
                               [piece](const std::string&) { return std::string(piece); });
      for (const std::string& pose : kPoses) {
        xml += "      <meta class=\"ポーズ\" id=\"" + pose + "\">\n";
        xml += default_element("        ", "body", pose, kPoses, folder, body_stem);
        for (const std::string& outfit : ch.outfits) {
          xml += "        <meta class=\"服装\" id=\"" + outfit + "\">\n";
          xml += default_element("          ", "clothes", outfit, ch.outfits, folder, clothes_stem);
          xml += layered_hairstyles(ch, folder);
          xml += "        </meta>\n";
        }
        xml += "      </meta>\n";
      }
      xml += "    </meta>\n";
    }
    xml += "  </meta>\n";
  }
  return xml + "</bs_define>\n";
}

// The layer list of the layered set: one set per character and size giving every piece its z,
// from the background (0, the canvas) up to the shoes.
std::string layered_layer_list_document() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<!-- Sample layer list document of the layered model, written by make_samples. -->\n";
  xml += "<bs_layer_files>\n";
  for (const Character& ch : kCharacters)
    for (const Size& size : kSizes) {
      const std::string folder = "layers/" + ch.id + "/" + size.id + "/";
      auto layer = [&](const std::string& stem, int z) {
        xml += "    <layer src=\"" + folder + stem + ".png\" z=\"" + std::to_string(z) + "\"/>\n";
      };
      xml += "  <layerset>\n";
      layer("background", 0);
      for (const std::string& hair : ch.hairstyles)
        layer(back_hair_stem(hair), 10);
      layer("shadow", 15);
      layer("head", 20);
      for (const std::string& outfit : ch.outfits)
        layer(clothes_stem(outfit), 30);
      for (const std::string& pose : kPoses)
        layer(body_stem(pose), 35);
      for (const std::string& eyes : ch.eyes)
        layer("eyes_" + eyes, 40);
      for (const std::string& mouth : ch.mouths)
        layer("mouth_" + mouth, 40);
      for (const std::string& hair : ch.hairstyles)
        layer(fringe_stem(hair), 50);
      layer("shoes", 60);
      xml += "  </layerset>\n";
    }
  return xml + "</bs_layer_files>\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  make_path(root);
  for (const Character& ch : kCharacters)
    for (const Size& size : kSizes)
      draw_character(root, ch, size);
  write_text(root + "/bs_define.xml", definition_document());
  write_text(root + "/bs_layer_files.xml", layer_list_document());

  make_path(root + "/layered");
  for (const Character& ch : kCharacters)
    for (const Size& size : kSizes) {
      make_path(root + "/layered/layers/" + ch.id + "/" + size.id);
      for (const Piece& piece : pieces(ch))
        save_piece(root, ch, size, piece);
    }
  write_text(root + "/layered/bs_define.xml", layered_definition_document());
  write_text(root + "/layered/bs_layer_files.xml", layered_layer_list_document());
  return 0;
}
