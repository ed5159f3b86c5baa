// laminor run end to end on documents of the layered model: random small sets against their
// designed twins, the planning of every combination whatever is selected, and the alpha the
// document declares.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/process_runner.h"
#include "laminor/documents/catalogue.h"
#include "laminor/layer_fixture.h"
#include "laminor/render/compose.h"

namespace {

constexpr char kCharacter[] = "人物";
constexpr char kSize[] = "サイズ";
constexpr char kPose[] = "ポーズ";
constexpr char kOutfit[] = "服装";
constexpr char kHairstyle[] = "髪型";

ProcessResult run_laminor(const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments = options;
  arguments.insert(arguments.end(), {"define.xml", "layers.xml"});
  return run_process(LAMINOR_PATH, arguments, kShiftJisLocale);
}

std::vector<std::string> merged_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("merged"))
    names.push_back("merged/" + entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string z_text(uint32_t z) {
  return std::to_string(static_cast<int32_t>(z));
}

// ---- A random small set, kept as data so that the test knows what every combination holds.

struct Part {
  std::string id, source;
};
struct Group {
  std::string group_class;
  std::vector<Part> parts;
};
// A child of an element that names a default: the sources it contributes (none when its
// default matches no child) and its XML.
struct DefaultElement {
  std::vector<std::string> sources;
  std::string xml;
};
// One element of a level, its defaults, and (for a hairstyle) its part groups; `order` says how
// the defaults (false) and the groups (true) follow each other in the document.
struct Element {
  std::string id;
  std::vector<DefaultElement> defaults;
  std::vector<Element> children;
  std::vector<Group> groups;
  std::vector<bool> order;
};

class RandomSet {
 public:
  explicit RandomSet(uint32_t seed) : random_(seed) {
    for (int i = 0; i < kSources; ++i)
      sources_.push_back("l" + std::to_string(i) + ".png");
    root_ = element(0, "A");
    for (int s = 0, sets = pick(1, 2); s < sets; ++s) {
      LayerSet set;
      for (const std::string& source : sources_)
        if (pick(0, 9) < 6)
          set[source] = pick(0, 9) == 0 ? 4294967295u : static_cast<uint32_t>(pick(0, 3));
      sets_.push_back(set);
    }
  }

  // Writes the layer pictures (3- or 4-byte BMP files and PNG files of 1 to 3 pixels a side,
  // premultiplied colour, hot-spots around the origin) and both documents.
  void write() {
    for (const std::string& source : sources_)
      write_layer(source.substr(0, source.size() - 4));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root model=\"layered\">";
    write_file("define.xml", xml + element_xml(root_, 0) + "</root>\n");
    std::string layers = "<?xml version=\"1.0\"?>\n<root>";
    for (const LayerSet& set : sets_) {
      layers += "<layerset>";
      for (const std::string& source : sources_)
        if (set.count(source))
          layers += "<layer src=\"" + source + "\" z=\"" + z_text(set.at(source)) + "\"/>";
      layers += "</layerset>\n";
    }
    write_file("layers.xml", layers + "</root>\n");
  }

  // One combination as the layered model defines it, worked out here from the set's data.
  struct Combination {
    std::string name;
    std::vector<std::string> stack;  // the canvas first
    std::vector<uint32_t> z;         // the effective z of each
    bool set_found;
  };

  // Every combination in walk order, stacked with a catalogue that gains the z_of additions of
  // each in turn.
  std::vector<Combination> combinations() const {
    std::vector<Combination> all;
    LayerSetCatalogue catalogue{sets_};
    std::vector<std::string> ids, defaults;
    collect(root_, 0, &ids, &defaults, &catalogue, &all);
    return all;
  }

 private:
  static constexpr int kSources = 5;
  static constexpr int kLevels = 5;  // character, size, pose, outfit, hairstyle

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  const std::string& any_source() { return sources_[pick(0, kSources - 1)]; }

  DefaultElement default_element(int n) {
    const std::string id = "d" + std::to_string(n);
    DefaultElement element;
    // A decoy child whose id is not the default, before the one that is (or none at all).
    std::string children = "<meta id=\"x" + std::to_string(n) + "\" src=\"" + any_source() + "\"/>";
    if (pick(0, 5) > 0) {
      element.sources.push_back(any_source());
      children += "<meta id=\"" + id + "\" src=\"" + element.sources.back() + "\"/>";
    }
    element.xml = "<meta default=\"" + id + "\">" + children + "</meta>";
    return element;
  }

  Element element(int level, const std::string& id) {
    Element e;
    e.id = id;
    for (int d = 0, count = pick(0, 2); d < count; ++d) {
      e.defaults.push_back(default_element(next_id_++));
      e.order.push_back(false);
    }
    if (level + 1 < kLevels) {
      // Two of a level only where it matters (sizes, outfits, hairstyles), to keep sets small.
      const int count = level == 0 || level == 2 ? 1 : pick(1, 2);
      for (int c = 0; c < count; ++c)
        e.children.push_back(element(level + 1, id + std::to_string(c)));
      return e;
    }
    for (int g = 0, count = pick(0, 3); g < count; ++g) {
      Group group{"g" + std::to_string(g), {}};
      for (int p = 0, parts = pick(0, 2); p < parts; ++p)
        group.parts.push_back({"p" + std::to_string(p), any_source()});
      e.groups.push_back(group);
      e.order.push_back(true);
    }
    std::shuffle(e.order.begin(), e.order.end(), random_);
    return e;
  }

  void write_layer(const std::string& stem) {
    const int width = pick(1, 3), height = pick(1, 3);
    const int kind = pick(0, 2);  // 3-byte BMP, 4-byte BMP, PNG
    std::vector<std::vector<Pixel>> rows(height, std::vector<Pixel>(width));
    for (std::vector<Pixel>& row : rows)
      for (Pixel& p : row) {
        const int choice = pick(0, 3);
        const uint8_t alpha = kind == 0 || choice == 0 ? 255 : choice == 1 ? 0 : pick(1, 254);
        p = {static_cast<uint8_t>(pick(0, alpha)), static_cast<uint8_t>(pick(0, alpha)),
             static_cast<uint8_t>(pick(0, alpha)), alpha};
      }
    if (kind == 2)
      write_png_file(stem + ".png", rows);
    else
      write_file(stem + ".bmp", bmp_file(rows, kind == 0 ? 3 : 4));
    write_file(stem + "+description.txt", hot_spot(pick(-2, 2), pick(-2, 2)));
  }

  std::string element_xml(const Element& e, int level) const {
    static const char* const kClasses[] = {kCharacter, kSize, kPose, kOutfit, kHairstyle};
    std::string xml = "<meta class=\"" + std::string(kClasses[level]) + "\" id=\"" + e.id + "\">";
    size_t d = 0, g = 0;
    for (bool group : e.order) {
      if (!group) {
        xml += e.defaults[d++].xml;
        continue;
      }
      xml += "<meta class=\"" + e.groups[g].group_class + "\">";
      for (const Part& part : e.groups[g].parts)
        xml += "<meta id=\"" + part.id + "\" src=\"" + part.source + "\"/>";
      xml += "</meta>";
      ++g;
    }
    for (const Element& child : e.children)
      xml += element_xml(child, level + 1);
    return xml + "</meta>";
  }

  void collect(const Element& e, int level, std::vector<std::string>* ids,
               std::vector<std::string>* defaults, LayerSetCatalogue* catalogue,
               std::vector<Combination>* all) const {
    ids->push_back(e.id);
    const size_t outer = defaults->size();
    for (const DefaultElement& d : e.defaults)
      defaults->insert(defaults->end(), d.sources.begin(), d.sources.end());
    for (const Element& child : e.children)
      collect(child, level + 1, ids, defaults, catalogue, all);
    if (level + 1 == kLevels)
      combine(e, *ids, *defaults, catalogue, all);
    defaults->resize(outer);
    ids->pop_back();
  }

  // The product of the non-empty groups, the last changing fastest.
  void combine(const Element& hairstyle, const std::vector<std::string>& ids,
               const std::vector<std::string>& defaults, LayerSetCatalogue* catalogue,
               std::vector<Combination>* all) const {
    std::vector<const Group*> groups;
    for (const Group& group : hairstyle.groups)
      if (!group.parts.empty())
        groups.push_back(&group);
    if (groups.empty())
      return;
    std::vector<size_t> chosen(groups.size(), 0);
    for (;;) {
      std::string name = "merged/" + ids[0];
      for (size_t i = 1; i < ids.size(); ++i)
        name += "+" + ids[i];
      std::vector<std::string> layers;
      for (size_t g = 0; g < groups.size(); ++g) {
        const Part& part = groups[g]->parts[chosen[g]];
        name += "+" + groups[g]->group_class + "+" + part.id;
        layers.push_back(part.source);
      }
      layers.insert(layers.end(), defaults.begin(), defaults.end());
      all->push_back(stack(name + ".bmp", layers, catalogue));
      size_t g = groups.size();
      while (g > 0 && ++chosen[g - 1] == groups[g - 1]->parts.size())
        chosen[--g] = 0;
      if (g == 0)
        return;
    }
  }

  // The layers ordered by the z of the first set holding the first part, which gains every
  // name it lacks at 0; by insertion order for equal z.
  static Combination stack(const std::string& name, const std::vector<std::string>& layers,
                           LayerSetCatalogue* catalogue) {
    LayerSet* set = nullptr;
    for (LayerSet& candidate : catalogue->sets)
      if (set == nullptr && candidate.count(layers[0]))
        set = &candidate;
    std::multimap<uint32_t, std::string> by_z;
    for (const std::string& layer : layers)
      by_z.emplace(set != nullptr ? (*set)[layer] : 0, layer);
    Combination c{name, {}, {}, set != nullptr};
    for (const auto& [z, layer] : by_z) {
      c.stack.push_back(layer);
      c.z.push_back(z);
    }
    return c;
  }

  std::mt19937 random_;
  std::vector<std::string> sources_;
  Element root_;
  std::vector<LayerSet> sets_;
  int next_id_ = 0;
};

// Every layered composite is the designed composite of the same stack: its lowest layer as the
// part, the others as the pose's defaults, in a layer set that holds each layer's effective z.
// The names of the products, the warnings of the combinations no set holds, and the pictures
// must all agree.
TEST(LaminorLayeredRunTest, RandomSetsMatchTheirDesignedTwinsByteForByte) {
  CodePageGuard guard(CodePage::cp932);
  size_t compared = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchFolder folder;
    RandomSet set(seed);
    set.write();
    const std::vector<RandomSet::Combination> combinations = set.combinations();

    const ProcessResult run = run_laminor();
    ASSERT_EQ(run.status, 0) << run.err;
    std::string warnings;
    std::vector<std::string> names;
    for (const RandomSet::Combination& c : combinations) {
      names.push_back(c.name);
      if (!c.set_found)
        warnings += c.name + ": warning: layer set not found, layer order may be wrong.\n";
    }
    EXPECT_EQ(run.err, warnings);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(merged_files(), names);

    for (const RandomSet::Combination& c : combinations) {
      SCOPED_TRACE(c.name);
      // The twin's layer list: each layer of the stack under its effective z.
      LayerSetCatalogue twin_layers{{LayerSet{}}};
      for (size_t i = 0; i < c.stack.size(); ++i)
        twin_layers.sets[0][c.stack[i]] = c.z[i];
      const std::vector<std::string> defaults(c.stack.begin() + 1, c.stack.end());
      compose_combination("merged/twin.bmp", c.stack[0], defaults, twin_layers);
      EXPECT_EQ(file_bytes("merged/twin.bmp"), file_bytes(c.name));
      std::filesystem::remove("merged/twin.bmp");
      ++compared;
    }
  }
  // The generator is not so sparse that the comparison proves nothing.
  EXPECT_GT(compared, 100u);
}

// One look (A, L, 1, u) of the given hairstyles, the whole document's root carrying
// `root_attributes`; each hairstyle is its XML content.
void write_look(const std::string& root_attributes,
                const std::vector<std::pair<std::string, std::string>>& hairstyles) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root" + root_attributes + ">";
  xml += "<meta class=\"" + std::string(kCharacter) + "\" id=\"A\"><meta class=\"" + kSize +
         "\" id=\"L\"><meta class=\"" + kPose + "\" id=\"1\"><meta class=\"" + kOutfit +
         "\" id=\"u\">";
  for (const auto& [id, content] : hairstyles)
    xml +=
        "<meta class=\"" + std::string(kHairstyle) + "\" id=\"" + id + "\">" + content + "</meta>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></root>\n");
}

// A 1 x 1 opaque 3-byte layer `stem`.bmp of `colour` at the origin.
void write_dot(const std::string& stem, const Pixel& colour) {
  write_file(stem + ".bmp", bmp_file({{colour}}, 3));
  write_file(stem + "+description.txt", hot_spot(0, 0));
}

// Every combination is planned, selected or not: the names that the first combination's set
// gains decide which set the second finds, also when only the second is rendered.
TEST(LaminorLayeredRunTest, EveryCombinationIsPlannedWhateverIsSelected) {
  ScratchFolder folder;
  write_dot("p", {0, 255, 0, 255});  // green
  write_dot("q", {0, 0, 255, 255});  // red
  write_dot("r", {255, 0, 0, 255});  // blue
  // h1 puts q into the first set (z 0). h2 then finds q there, not in the second set: q and r
  // both at 0, the part first, so r (blue) ends on top. Had the second set been found, q (7)
  // would lie over r (2) and the picture be red.
  write_look(" model=\"layered\"", {{"h1",
                                     "<meta class=\"g\"><meta id=\"one\" src=\"p.png\"/></meta>"
                                     "<meta default=\"d\"><meta id=\"d\" src=\"q.png\"/></meta>"},
                                    {"h2",
                                     "<meta class=\"g\"><meta id=\"two\" src=\"q.png\"/></meta>"
                                     "<meta default=\"d\"><meta id=\"d\" src=\"r.png\"/></meta>"}});
  write_file("layers.xml",
             std::string("<root><layerset><layer src=\"p.png\" z=\"5\"/></layerset>"
                         "<layerset><layer src=\"q.png\" z=\"7\"/><layer src=\"r.png\" z=\"2\"/>"
                         "</layerset></root>"));
  const std::string second = "merged/A+L+1+u+h2+g+two.bmp";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--only=*h2*"}}) {
    std::filesystem::remove_all("merged");
    const ProcessResult run = run_laminor(options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_written_bmp(second).at(0, 0), (Pixel{255, 0, 0, 0}));
  }
  EXPECT_EQ(merged_files(), std::vector<std::string>{second});
}

// alpha="straight" on the root takes 32-bit layers as straight colour in either model, as
// --straight-alpha does; the command line wins over alpha="premultiplied"; any other word is
// premultiplied colour.
TEST(LaminorLayeredRunTest, TheRootDeclaresStraightAlphaAsTheOptionDoes) {
  ScratchFolder folder;
  // One pixel (100, 50, 25) at alpha 128. Un-premultiplied: c / (128 / 255.0), truncated:
  // 199.2, 99.6, 49.8.
  write_file("p.bmp", bmp_file({{{100, 50, 25, 128}}}, 4));
  write_file("p+description.txt", hot_spot(0, 0));
  write_file("layers.xml", std::string("<root><layerset><layer src=\"p.png\" z=\"0\"/>"
                                       "</layerset></root>"));
  const Pixel kStraight = {100, 50, 25, 128};
  const Pixel kUnpremultiplied = {199, 99, 49, 128};
  struct Case {
    const char* root;
    std::vector<std::string> options;
    Pixel expected;
  };
  const Case kCases[] = {
      {"", {}, kUnpremultiplied},
      {" alpha=\"straight\"", {}, kStraight},
      {"", {"--straight-alpha"}, kStraight},
      {" alpha=\"premultiplied\"", {"--straight-alpha"}, kStraight},
      {" alpha=\"premultiplied\"", {}, kUnpremultiplied},
      {" alpha=\"Straight\"", {}, kUnpremultiplied},
  };
  for (const char* model : {"", " model=\"layered\""}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(model) + c.root);
      std::filesystem::remove_all("merged");
      write_look(model + std::string(c.root),
                 {{"h", "<meta class=\"g\"><meta id=\"1\" src=\"p.png\"/></meta>"}});
      const ProcessResult run = run_laminor(c.options);
      ASSERT_EQ(run.status, 0) << run.err;
      // One group: the layered name is exactly the designed one.
      EXPECT_EQ(read_written_bmp("merged/A+L+1+u+h+g+1.bmp").at(0, 0), c.expected);
    }
  }
}

}  // namespace
