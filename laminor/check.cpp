/*
 * Checks a definition document and its layer list without drawing anything, and prints what a run
 * would trip over or silently pass by. A Check loads both documents, looks at the nesting of
 * elements, then walks the combinations as a run does and notes output names, layer sets and
 * source files of the selected ones. The walk has to come before the file checks, since it fills
 * the list of sources that the worker threads share out among themselves. Problems from all steps
 * gather in one list, which is sorted, stripped of repeats and printed last, and gives the status.
 */
#include "laminor/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/code_page.h"
#include "common/dir_search.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "image/image_files.h"
#include "laminor/catalogue.h"
#include "laminor/compose.h"
#include "laminor/definition_model.h"
#include "laminor/layered_plan.h"
#include "laminor/load_layer.h"
#include "laminor/machine_limits.h"
#include "laminor/output_folder.h"
#include "laminor/output_format.h"
#include "laminor/output_key.h"
#include "laminor/selection.h"
#include "laminor/walk.h"
#include "xml/xml_document.h"

namespace {

// These two index RunOptions::documents and also serve as CheckProblem::document, so their order
// decides which document's problems print first.
constexpr size_t kDefinition = 0;
constexpr size_t kLayerList = 1;

// The marker line of a description file.
constexpr char kHotSpotMarker[] = "#hot-spot";
// Bytes read from a picture to name a format laminor does not read (WebP needs 12).
constexpr size_t kSignatureBytes = 12;
// Partly transparent pixels with a colour byte above alpha that make a picture look straight:
// more than this many in a thousand, and more than this many pixels.
constexpr uint64_t kStraightPerThousand = 5;
// With 100 partly transparent pixels a single bright one is already ten in a thousand, but this
// floor lets it pass; it takes two.
constexpr uint64_t kStraightLeastPixels = 1;

// ---- Text: code points, edit distance, half-width katakana ----

// The code points of UTF-8 text (text that the code page layer produced, so well-formed).
std::u32string code_points(std::string_view utf8) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length, and 0x7F >> length masks off its marker bits. For "ポ" (E3 83
    // 9D) the length is 3, 0xE3 & 0x0F is 3, and the two 6-bit steps give 0xC3 and then U+30DD.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    // The bound on i + k keeps a sequence cut off at the end of the text from being read past it.
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points.push_back(point);
    i += length;
  }
  return points;
}

// True when `a` becomes `b` by adding, removing or changing at most one code point.
bool within_one_edit(const std::u32string& a, const std::u32string& b) {
  // Ordering the two by length turns removing a code point into adding one, so only two cases are
  // left: same length, or longer by one.
  const std::u32string& longer = a.size() >= b.size() ? a : b;
  const std::u32string& shorter = a.size() >= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1)
    return false;
  size_t start = 0;
  while (start < shorter.size() && shorter[start] == longer[start])
    ++start;
  // Here the shorter text is a prefix of the longer, so they are equal or differ by one code point
  // at the end.
  if (start == shorter.size())
    return true;
  // After the first mismatch the rests must be equal. With equal lengths both sides skip the
  // changed code point; otherwise only the longer one skips its extra. "pse" and "pose" part at
  // index 1, and "se" is compared with "se".
  const size_t skip = longer.size() == shorter.size() ? 1 : 0;
  return std::u32string_view(shorter).substr(start + skip) ==
         std::u32string_view(longer).substr(start + 1);
}

// Full-width katakana for the half-width forms U+FF66 to U+FF9D, in order.
constexpr char16_t kFullWidthKatakana[] =
    u"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモ"
    u"ヤユヨラリルレロワン";

// Kana whose voiced form exists. From カ to チ plain and voiced forms alternate, so even distances
// are the plain ones; the small ッ then shifts the pattern by one, so ツ, テ and ト are named singly.
// The ハ row goes in steps of three, and ウ has its voiced form elsewhere.
bool voiceable(char32_t kana) {
  return (kana >= U'カ' && kana <= U'チ' && (kana - U'カ') % 2 == 0) || kana == U'ツ' ||
         kana == U'テ' || kana == U'ト' || kana == U'ウ' || kana == U'ハ' || kana == U'ヒ' ||
         kana == U'フ' || kana == U'ヘ' || kana == U'ホ';
}

bool semi_voiceable(char32_t kana) {
  return kana == U'ハ' || kana == U'ヒ' || kana == U'フ' || kana == U'ヘ' || kana == U'ホ';
}

// `text` with half-width katakana (and their sound marks) in full width.
std::u32string full_width_katakana(const std::u32string& text) {
  // Half-width text writes a sound mark as a code point of its own, so a mark is merged into the
  // kana already at the end of the result: "ﾎﾟｰｽﾞ" has five code points and becomes the three of
  // "ポーズ".
  std::u32string result;
  for (char32_t point : text) {
    if (point >= 0xFF66 && point <= 0xFF9D) {
      // The table has 56 entries, one for each code point of the range tested above; ﾎ (U+FF8E) is
      // entry 40, ホ.
      result.push_back(kFullWidthKatakana[point - 0xFF66]);
      continue;
    }
    const bool voiced = point == 0xFF9E;
    const bool semi_voiced = point == 0xFF9F;
    if (!result.empty() && voiced && voiceable(result.back())) {
      // The voiced form is the next code point (ス to ズ), except for ウ, whose ヴ stands apart at
      // U+30F4.
      result.back() = result.back() == U'ウ' ? U'ヴ' : result.back() + 1;
      continue;
    }
    if (!result.empty() && semi_voiced && semi_voiceable(result.back())) {
      // The semi-voiced form comes two after the plain one: ホ U+30DB, ボ U+30DC, ポ U+30DD.
      result.back() += 2;
      continue;
    }
    // Other text is copied as it is, and so is a sound mark with no kana before it that can take
    // it.
    result.push_back(point);
  }
  return result;
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters, all 0x80
// or above, stay whole.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// ---- The detectors ----

std::string check_line(const std::string& document_path, const CheckProblem& problem) {
  return format_string("%s:%ld: %s: %s\n", document_path.c_str(), problem.line,
                       problem.severity == Severity::error ? "error" : "warning",
                       problem.message.c_str());
}

// Takes the class in the documents' code page and returns the level it was probably meant for, or
// nothing when it is a proper class word or resembles none. An empty `how` in the result means a
// plain slip of one code point; check_stray words its message by that.
std::optional<ClassWordMiss> class_word_near_miss(const std::string& narrow_class) {
  const std::string utf8 = narrow_to_utf8(narrow_class, '?');
  const std::u32string given = code_points(utf8);
  const std::u32string full_width = full_width_katakana(given);
  const std::string english = lower_ascii(utf8);
  for (size_t level = 0; level < std::size(kClassLevels); ++level) {
    const std::u32string word = code_points(kClassLevels[level].class_word);
    if (given == word)
      return std::nullopt;
    const std::string name = kClassLevels[level].name;
    if (english == name || english == name + "s")
      return ClassWordMiss{level, "in English"};
    // The inequality limits this to text that held half-width kana. Full-width text with a slip
    // falls through to the second loop and is not called half-width. One more slip on top of the
    // half-width form is allowed.
    if (full_width != given && within_one_edit(full_width, word))
      return ClassWordMiss{level, "in half-width katakana"};
  }
  // One-edit matches wait until every level has been tried for an exact word, so a correct word of
  // a later level is not reported as a slip of an earlier one.
  for (size_t level = 0; level < std::size(kClassLevels); ++level) {
    if (within_one_edit(given, code_points(kClassLevels[level].class_word)))
      return ClassWordMiss{level, ""};
  }
  return std::nullopt;
}

// Returns the name of a known picture format that laminor does not read, or null when no signature
// fits. `head` may be shorter than a signature: the size is tested before substr, which would
// throw for an offset past the end.
const char* foreign_picture_kind(std::string_view head) {
  struct Signature {
    std::string_view bytes;
    size_t offset;
    const char* kind;
  };
  static constexpr Signature kSignatures[] = {
      {"\xFF\xD8\xFF", 0, "JPEG"},
      {"GIF87a", 0, "GIF"},
      {"GIF89a", 0, "GIF"},
      {"WEBP", 8, "WebP"},  // after "RIFF" and the length
      {"8BPS", 0, "PSD"},
      {std::string_view("II*\0", 4), 0, "TIFF"},
      {std::string_view("MM\0*", 4), 0, "TIFF"},
  };
  for (const Signature& signature : kSignatures) {
    // RIFF is a container for other kinds of data too, so a WebP needs both its "RIFF" at the
    // start and "WEBP" at byte 8.
    if (signature.offset == 8 && !head.starts_with("RIFF"))
      continue;
    if (head.size() >= signature.offset + signature.bytes.size() &&
        head.substr(signature.offset, signature.bytes.size()) == signature.bytes)
      return signature.kind;
  }
  return nullptr;
}

// Counts stay at zero for pictures without four bytes per pixel or without pixels, and
// looks_straight then answers false.
AlphaCount count_alpha(const Image& image) {
  AlphaCount count;
  if (image.bytes_per_pixel != 4 || image.pixels == nullptr)
    return count;
  for (uint32_t row = 0; row < image.height; ++row) {
    // Rows are found by the stride, which may be more than width times 4; the product is taken in
    // 64 bits so that it can't overflow for large pictures.
    const uint8_t* pixel = image.pixels.get() + uint64_t{row} * image.stride;
    for (uint32_t x = 0; x < image.width; ++x, pixel += 4) {
      const uint8_t alpha = pixel[3];
      // Fully opaque pixels can't have a colour byte above alpha and fully transparent ones show
      // nothing, so neither says anything about how the colour is stored.
      if (alpha == 0 || alpha == 255)
        continue;
      ++count.partly_transparent;
      // The highest of the three bytes is enough, whatever their order. Colour 200 at alpha 128
      // can't be premultiplied, because 255 scaled by that alpha gives 128 at most.
      if (std::max({pixel[0], pixel[1], pixel[2]}) > alpha)
        ++count.colour_above_alpha;
    }
  }
  return count;
}

// Multiplies instead of dividing, so zero pixels need no special case and nothing is rounded. Of
// 1000 partly transparent pixels, 5 bright ones give 5000 > 5000, which is false; 6 are enough.
bool looks_straight(const AlphaCount& count) {
  return count.colour_above_alpha > kStraightLeastPixels &&
         count.colour_above_alpha * 1000 > count.partly_transparent * kStraightPerThousand;
}

// True for a line that was probably meant as the marker but isn't exactly it. Dropping blanks,
// hyphens and underscores catches "# Hot_Spot"; the edit test catches a slip such as "#hot-spt".
bool near_hot_spot_marker(const std::string& line) {
  if (line == kHotSpotMarker)
    return false;
  std::string squeezed;
  for (char c : lower_ascii(line))
    if (c != ' ' && c != '\t' && c != '-' && c != '_')
      squeezed += c;
  return squeezed == "#hotspot" ||
         within_one_edit(code_points(lower_ascii(line)), code_points(kHotSpotMarker));
}

namespace {

// ---- The documents' structure: class words, levels that find nothing, defaults ----

// An element's attribute in quotes, for messages.
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// Class words are kept in UTF-8 while attribute texts come in the narrow code page, so the word is
// converted before it is compared or printed.
std::string narrow_word(size_t level) {
  return utf8_to_narrow(kClassLevels[level].class_word, '?');
}

// The index in kClassLevels of the class word `narrow_class` is, if it is one.
std::optional<size_t> class_word_level(const std::string& narrow_class) {
  for (size_t level = 0; level < std::size(kClassLevels); ++level)
    if (narrow_class == narrow_word(level))
      return level;
  return std::nullopt;
}

// "a pose (class "ポーズ")".
std::string level_phrase(size_t level) {
  const char* name = kClassLevels[level].name;
  return format_string("%s %s (class \"%s\")", *name == 'o' ? "an" : "a", name,
                       narrow_word(level).c_str());
}

// What holds the children of a level: the root element, or a level's element.
std::string parent_phrase(size_t child_level) {
  return child_level == 0 ? std::string("the root element") : level_phrase(child_level - 1);
}

// Whether the document's model reads a default on an element where one of `level` is expected,
// that is on a child of a `level - 1` element (in the designed model only under a pose).
bool default_read_under(DefinitionModel model, size_t level) {
  return level >= 1 && reads_defaults_at(model, static_cast<DefinitionLevel>(level - 1));
}

// Finds what the walk passes over in the definition document: the problems go to `problems`.
class StructureCheck {
 public:
  // Keeps the pointer and appends to the caller's vector, which must outlive this object.
  StructureCheck(DefinitionModel model, std::vector<CheckProblem>* problems)
      : model_(model), problems_(problems) {}

  // The children of `parent`, which should be of level `level` (0: characters under the root).
  // Returns how many are.
  size_t check_level(const XmlNode& parent, size_t level) {
    // Counts children by class word alone; check_element goes down through this method again, one
    // level deeper, until the hairstyles.
    size_t found = 0;
    for (const XmlNode& child : select_nodes(parent, "meta")) {
      const std::string child_class = attribute_text(child, "class");
      const bool names_default = !attribute_text(child, "default").empty();
      // A default holder is recognised by its attribute, so its class may be anything and
      // check_stray is left out for it. An element that has the right class and names a default is
      // checked in both roles.
      const bool read_default = names_default && default_read_under(model_, level);
      if (child_class == narrow_word(level)) {
        ++found;
        check_element(child, level);
      } else if (!read_default) {
        check_stray(child, child_class, level);
      }
      if (read_default)
        check_default(child);
      else if (names_default)
        unread_default(child, parent_phrase(level), "");
    }
    return found;
  }

 private:
  void add(const XmlNode& element, CheckKind kind, std::string message) {
    problems_->push_back(
        {kDefinition, element_line(element), Severity::warning, kind, std::move(message)});
  }

  // An element of `level`: what lies under it.
  void check_element(const XmlNode& element, size_t level) {
    const std::string id = attribute_text(element, "id");
    if (level + 1 < std::size(kClassLevels)) {
      // Only the direct parent of the gap is reported: a pose without outfits gets a warning,
      // while the size above it did find a pose and gets none.
      if (check_level(element, level + 1) == 0)
        add(element, CheckKind::empty_level,
            format_string("%s %s holds no %s: nothing under it is composited",
                          kClassLevels[level].name, quoted(id).c_str(),
                          level_phrase(level + 1).c_str()));
      return;
    }
    check_hairstyle(element, id);
  }

  void check_hairstyle(const XmlNode& hairstyle, const std::string& id) {
    // Counts part groups without the default layers, so a hairstyle that holds nothing but default
    // layers is still reported as empty.
    size_t groups = 0;
    for (const XmlNode& group : select_nodes(hairstyle, "meta")) {
      // In the layered model a child that names a default is a default layer, not a group.
      if (!attribute_text(group, "default").empty() &&
          reads_defaults_at(model_, DefinitionLevel::hairstyle)) {
        check_default(group);
        continue;
      }
      ++groups;
      check_group(group);
    }
    if (groups == 0)
      add(hairstyle, CheckKind::empty_level,
          format_string("hairstyle %s holds no part group: nothing under it is composited",
                        quoted(id).c_str()));
  }

  void check_group(const XmlNode& group) {
    const std::string group_class = attribute_text(group, "class");
    if (!attribute_text(group, "default").empty())
      unread_default(group, level_phrase(4),
                     ": this element is a part group, and each of its "
                     "children a part composited on its own");
    // The class of a part group is free text, but one of the class words here suggests that an
    // element has slipped to the wrong depth. It is still treated as a group, and its children are
    // counted as parts.
    if (const std::optional<size_t> level = class_word_level(group_class))
      add(group, CheckKind::class_word,
          format_string("%s under a hairstyle is taken as a part group, its children as parts: "
                        "%ss belong under %s",
                        level_phrase(*level).c_str(), kClassLevels[*level].name,
                        parent_phrase(*level).c_str()));
    size_t parts = 0;
    for (const XmlNode& part : select_nodes(group, "meta")) {
      ++parts;
      if (!attribute_text(part, "default").empty())
        unread_default(part, "a part group", "");
    }
    if (parts == 0)
      add(group, CheckKind::empty_level,
          format_string("part group %s holds no part: nothing of it is composited",
                        quoted(group_class).c_str()));
  }

  // A child of a pose that names a default: one of its children should carry that id.
  void check_default(const XmlNode& holder) {
    const std::string wanted = attribute_text(holder, "default");
    // The ids passed on the way are collected for the message and dropped as soon as one matches.
    std::string ids;
    for (const XmlNode& child : select_nodes(holder, "meta")) {
      const std::string id = attribute_text(child, "id");
      if (id == wanted)
        return;
      ids += (ids.empty() ? "" : ", ") + quoted(id);
    }
    add(holder, CheckKind::default_no_child,
        format_string("default %s names no child (%s): no default layer comes from here",
                      quoted(wanted).c_str(),
                      ids.empty() ? "it has no child meta" : ("the ids are " + ids).c_str()));
  }

  void unread_default(const XmlNode& element, const std::string& under, const char* outcome) {
    add(element, CheckKind::default_unread,
        format_string("default %s is never read under %s, only on a child of a pose%s",
                      quoted(attribute_text(element, "default")).c_str(), under.c_str(), outcome));
  }

  // A child where a `level` element is expected that is none.
  void check_stray(const XmlNode& child, const std::string& child_class, size_t level) {
    // check_level has already taken out the word for `level` itself, so a class word found here
    // belongs to another level.
    if (const std::optional<size_t> other = class_word_level(child_class)) {
      add(child, CheckKind::class_word,
          format_string("%s under %s is never reached: %ss belong under %s",
                        level_phrase(*other).c_str(), parent_phrase(level).c_str(),
                        kClassLevels[*other].name, parent_phrase(*other).c_str()));
      return;
    }
    const std::optional<ClassWordMiss> miss = class_word_near_miss(child_class);
    // A class that resembles no class word is passed over in silence, since it may be there on
    // purpose.
    if (!miss)
      return;
    const std::string word = format_string("%s (%s)", quoted(narrow_word(miss->level)).c_str(),
                                           kClassLevels[miss->level].name);
    // Gives, for instance, is not "ポーズ" (pose) for a slip, or is "ポーズ" (pose) in half-width
    // katakana, which the walk does not read.
    std::string what = *miss->how == '\0'
                           ? "is not " + word
                           : "is " + word + " " + miss->how + ", which the walk does not read";
    // Correcting the word alone would not help when the element also sits at the wrong depth, so
    // the message then names the right parent too.
    if (miss->level != level)
      what += format_string(", and %ss belong under %s", kClassLevels[miss->level].name,
                            parent_phrase(miss->level).c_str());
    add(child, CheckKind::class_word,
        format_string("class %s %s: this element and everything under it are never reached",
                      quoted(child_class).c_str(), what.c_str()));
  }

  DefinitionModel model_;
  std::vector<CheckProblem>* problems_;
};

}  // namespace

// Starts below the root element with level 0. The count returned is dropped here: a document
// without combinations is reported by Check::walk.
std::vector<CheckProblem> check_structure(const XmlDocument& definition) {
  std::vector<CheckProblem> problems;
  StructureCheck(declared_model(definition), &problems)
      .check_level(definition.document_element(), 0);
  return problems;
}

namespace {

// ---- Layer sets: a part that a set would hold but for separators or letter case ----

// A layer source name as a person means it: either separator as "/", ASCII letters in lower
// case.
std::string folded_name(const std::string& name) {
  // Names that differ only in separators or ASCII case get the same key, which LayerIndex stores
  // and looks up.
  return to_lower_dbcs(kernel_path(name));
}

// How two names that fold alike differ.
const char* difference(const std::string& a, const std::string& b) {
  // Expects two names that fold alike. If lowering the case alone makes them equal, the separators
  // already agree: "a/B" and "a/b" differ in case, "a/b" and "a\b" in separators, "A/b" and "a\b"
  // in both.
  if (to_lower_dbcs(a) == to_lower_dbcs(b))
    return "letter case";
  if (kernel_path(a) == kernel_path(b))
    return "separators";
  return "separators and letter case";
}

// The layer elements of the layer list document by folded name: the first one of each.
class LayerIndex {
 public:
  struct Holder {
    size_t set = 0;  // counted from 1
    std::string source;
    long line = 0;
  };

  // The layerset children of the root element and their layer children, as the catalogue is
  // built from them.
  explicit LayerIndex(const XmlDocument& layer_list) {
    size_t set = 0;
    for (const XmlNode& layerset : layer_list.select_nodes("layerset")) {
      // Sets without layers are counted too, so the number in the message is the position among
      // all layerset elements.
      ++set;
      for (const XmlNode& layer : select_nodes(layerset, "layer")) {
        std::string source = attribute_text(layer, "src");
        // emplace leaves an existing entry alone, so the first layer of a folded name is the one
        // that messages point to.
        holders_.emplace(folded_name(source), Holder{set, source, element_line(layer)});
      }
    }
  }

  // The first layer whose name folds as `source` does, or null.
  const Holder* similar(const std::string& source) const {
    // The pointer leads into the map, which does not change after construction, so it holds as
    // long as the index does.
    const auto found = holders_.find(folded_name(source));
    return found == holders_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<std::string, Holder> holders_;
};

// ---- Files: description files and pictures ----

// A layer source name as the first element whose src leads to it gives it.
struct SourceUse {
  std::string source;
  long line = 0;
};

CheckProblem definition_problem(long line, Severity severity, CheckKind kind, std::string message) {
  return {kDefinition, line, severity, kind, std::move(message)};
}

// The numbers of the lines of an open description file that come close to the marker line.
std::string near_marker_lines(FILE* stream) {
  // The search for the marker has already read from this stream; rewind goes back to the start and
  // clears the end-of-file state that the loop tests.
  rewind(stream);
  std::string lines;
  for (long number = 1; !feof(stream); ++number) {
    std::string line = read_line(stream);
    // Drops a UTF-8 byte order mark, which would otherwise count as part of the first line's text
    // when it is compared.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
      line.erase(0, 3);
    if (near_hot_spot_marker(line))
      lines += format_string("; line %ld reads %s", number, quoted(line).c_str());
  }
  return lines;
}

// Adds at most one problem: an error when the file can't be opened or read, or a warning when it
// has no marker line. The warning also quotes lines that come close to the marker.
void check_description(const SourceUse& use, std::vector<CheckProblem>* problems) {
  const std::string description = description_file_name(use.source);
  UniqueFile stream(fopen_path(description, "r"));
  if (stream == nullptr) {
    problems->push_back(definition_problem(
        use.line, Severity::error, CheckKind::missing_file,
        format_string("%s: cannot open the description file of src %s (%s)", description.c_str(),
                      quoted(use.source).c_str(), error_text(errno))));
    return;
  }
  HotSpot spot;
  if (!read_hot_spot(stream.get(), &spot)) {
    problems->push_back(
        definition_problem(use.line, Severity::error, CheckKind::missing_file,
                           format_string("%s: cannot read the description file (%s)",
                                         description.c_str(), error_text(errno))));
    return;
  }
  if (spot.marked)
    return;
  problems->push_back(definition_problem(
      use.line, Severity::warning, CheckKind::no_hot_spot,
      format_string("%s has no line \"#hot-spot\"%s: the layer is placed by its top-left corner",
                    description.c_str(), near_marker_lines(stream.get()).c_str())));
}

// The picture file of a source: whether it opens, and what its first bytes say it is.
bool check_picture_file(const SourceUse& use, const std::string& name, const LayerOptions& options,
                        std::vector<CheckProblem>* problems) {
  int32_t x = 0;
  int32_t y = 0;
  const std::string path = resolve_source_path(name, &x, &y, options.listings);
  // Opening the file here first gives a message with the resolved path and the system's reason,
  // and the same descriptor serves for reading the signature below.
  UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) {
    problems->push_back(
        definition_problem(use.line, Severity::error, CheckKind::missing_file,
                           format_string("%s: cannot open the picture of src %s (%s)", path.c_str(),
                                         quoted(use.source).c_str(), error_text(errno))));
    return false;
  }
  Image probe;
  Report report;
  const char* file_type = open_picture(name, &probe, options.listings, &report);
  // The first bytes are looked at only when open_picture answers "unknown".
  if (file_type == nullptr || std::string_view(file_type) != "unknown")
    return file_type != nullptr;
  char head[kSignatureBytes];
  // Only the bytes actually read are passed on. A failed read or an empty file gives an empty
  // view, which matches no signature and is reported as neither PNG nor BMP.
  const ssize_t got = pread(fd.get(), head, sizeof head, 0);
  const char* kind = foreign_picture_kind(std::string_view(head, got > 0 ? size_t(got) : 0));
  const std::string what = kind != nullptr ? format_string("a %s file", kind)
                                           : std::string("neither a PNG nor a BMP file");
  problems->push_back(
      definition_problem(use.line, Severity::error, CheckKind::foreign_picture,
                         format_string("%s is %s, not a picture laminor reads: save it as PNG",
                                       path.c_str(), what.c_str())));
  return false;
}

void check_picture(const SourceUse& use, const LayerOptions& options,
                   std::vector<CheckProblem>* problems) {
  const std::string name = picture_name(use.source);
  // A picture that is missing or of a foreign format has been dealt with by now; loading it as
  // well would report the same file twice.
  if (!check_picture_file(use, name, options, problems))
    return;
  Report report;
  const std::unique_ptr<Image> image = load_image(name, &report, options.listings);
  if (image == nullptr) {
    std::string failure = report.lines.empty() ? name : report.lines.back().text;
    // check_line ends each problem with a line break of its own, so the one from the report is
    // removed.
    if (failure.ends_with('\n'))
      failure.pop_back();
    problems->push_back(
        definition_problem(use.line, Severity::error, CheckKind::unreadable_picture, failure));
    return;
  }
  // With this option the colours are already taken as straight alpha, so advice to use it would be
  // pointless.
  if (options.straight_alpha)
    return;
  const AlphaCount count = count_alpha(*image);
  if (!looks_straight(count))
    return;
  problems->push_back(definition_problem(
      use.line, Severity::warning, CheckKind::straight_alpha,
      format_string("%s: %llu of %llu partly transparent pixels have a colour byte above alpha, "
                    "which premultiplied colour never has: it looks like straight alpha, and "
                    "comes out too bright; try --straight-alpha",
                    image->name.c_str(), static_cast<unsigned long long>(count.colour_above_alpha),
                    static_cast<unsigned long long>(count.partly_transparent))));
}

// Runs on several threads at once, so it returns its problems in a vector of its own and does not
// touch the shared list. The description and the picture are checked independently: a fault in one
// doesn't hide a fault in the other.
std::vector<CheckProblem> check_source(const SourceUse& use, const LayerOptions& options) {
  std::vector<CheckProblem> problems;
  if (use.source.empty()) {
    problems.push_back(definition_problem(use.line, Severity::error, CheckKind::missing_file,
                                          "the part has no src: it names no picture"));
    return problems;
  }
  check_description(use, &problems);
  check_picture(use, options, &problems);
  return problems;
}

}  // namespace

namespace {

// What the check takes from the command line: what to check, not what to write.
RunOptions checked_options(const RunOptions& options) {
  RunOptions checked = options;
  checked.update = false;
  checked.gallery = false;
  checked.list = false;
  return checked;
}

// One check of a set: the documents, loaded as a run loads them, and the problems found.
class Check {
 public:
  explicit Check(const RunOptions& options)
      : options_(checked_options(options)),
        definition_(options.documents[kDefinition]),
        layer_list_(options.documents[kLayerList]),
        catalogue_(build_catalogue(layer_list_)),
        layers_(layer_list_),
        // Structure and repeated names belong to no one combination: a shard after the first
        // leaves them to the first.
        whole_documents_(options.shard == 1) {}

  int run() {
    if (whole_documents_)
      problems_ = check_structure(definition_);
    walk();
    check_sources();
    return print();
  }

 private:
  void walk() {
    FreshnessCheck freshness(options_, nullptr);
    Selection selection(options_, definition_, &freshness);
    uint64_t position = 0;
    walk_combinations(definition_, [&](const WalkedCombination& combination) {
      // Every combination is planned, selected or not, because planning can change the catalogue
      // (take_census works on a copy for that reason) and later plans build on earlier ones.
      CombinationPlan plan = plan_walked_combination(output_name(combination, options_.format),
                                                     combination, catalogue_);
      // The position advances for unselected combinations as well, so zero after the walk means
      // that the document holds none, not that the selection took none.
      if (selection.wanted(position++, combination, plan) != Wanted::nothing)
        take(combination, plan);
      return true;
    });
    if (position == 0 && whole_documents_)
      problems_.push_back(definition_problem(
          element_line(definition_.document_element()), Severity::warning,
          CheckKind::no_combination,
          format_string("the document holds no combination: it needs meta elements of class "
                        "%s (character), %s (size), %s (pose), %s (outfit) and %s (hairstyle), "
                        "nested in that order, with part groups and parts under each hairstyle",
                        quoted(narrow_word(0)).c_str(), quoted(narrow_word(1)).c_str(),
                        quoted(narrow_word(2)).c_str(), quoted(narrow_word(3)).c_str(),
                        quoted(narrow_word(4)).c_str())));
    if (whole_documents_)
      report_repeated_names();
  }

  // One selected combination: its output name, its layer set and the files it reads.
  void take(const WalkedCombination& combination, const CombinationPlan& plan) {
    // Relies on a combination having at least one part; the first one stands for it in line
    // numbers and in the layer set lookup.
    const PartChoice& part = combination.parts.front();
    const long line = element_line(part.element);
    if (!plan.stays_in_output_folder) {
      problems_.push_back(
          definition_problem(line, Severity::error, CheckKind::outside_output,
                             format_string("%s: output name leads outside %s/",
                                           plan.output_name.c_str(), kOutputFolder)));
      // Nothing more is noted for this combination: its name does not count as used and its files
      // are not queued.
      return;
    }
    // A part without src gets an error of its own from check_source, so a layer set warning on top
    // is left out.
    if (!plan.layer_set_found && !part.source.empty())
      layer_set_not_found(line, part.source);
    std::vector<long>& lines = names_[output_key(plan.output_name)];
    // operator[] has just created the entry if the key is new, so an empty list marks the first
    // use. The order is kept apart because the map has none.
    if (lines.empty())
      name_order_.push_back({output_key(plan.output_name), plan.output_name});
    lines.push_back(line);
    use(part.source, line);
    for (size_t i = 0; i < combination.defaults.size(); ++i)
      use(combination.defaults[i], element_line(combination.default_elements[i]));
  }

  void use(const std::string& source, long line) {
    // Each source is queued once, with the line that named it first, however many combinations
    // share it; its problems are then reported for that line only.
    if (used_.emplace(source, uses_.size()).second)
      uses_.push_back({source, line});
  }

  void layer_set_not_found(long line, const std::string& source) {
    // A near match gets a message that says where the other spelling is and how it differs, since
    // a name that differs only so still counts as not found.
    const LayerIndex::Holder* holder = layers_.similar(source);
    if (holder == nullptr) {
      problems_.push_back(definition_problem(
          line, Severity::warning, CheckKind::layer_set,
          format_string("no layer set holds src %s: its default layers are drawn in the order "
                        "of the default list",
                        quoted(source).c_str())));
      return;
    }
    problems_.push_back(definition_problem(
        line, Severity::warning, CheckKind::layer_set,
        format_string("no layer set holds src %s, but layer set %zu holds %s (%s:%ld), which "
                      "differs only in %s: write the name the same in both documents",
                      quoted(source).c_str(), holder->set, quoted(holder->source).c_str(),
                      options_.documents[kLayerList].c_str(), holder->line,
                      difference(source, holder->source))));
  }

  void report_repeated_names() {
    for (const auto& [key, name] : name_order_) {
      const std::vector<long>& lines = names_.at(key);
      for (size_t i = 1; i < lines.size(); ++i)
        problems_.push_back(definition_problem(
            lines[i], Severity::warning, CheckKind::repeated_name,
            format_string("%s: output name already used on line %ld; a run keeps the last "
                          "combination of that name (line %ld)",
                          name.c_str(), lines[0], lines.back())));
    }
  }

  // Every file the selected combinations read, on the run's worker count.
  void check_sources() {
    DirectoryListings listings;
    LayerOptions layer_options;
    layer_options.listings = &listings;
    layer_options.straight_alpha = options_.straight_alpha;
    // Sized before the threads start, so each result has a fixed slot that one thread writes. No
    // lock is needed, and joining the slots in order gives the same list whatever the timing.
    std::vector<std::vector<CheckProblem>> found(uses_.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The atomic counter hands out each index once; a thread stops when its number is past the
      // end.
      for (size_t i = next++; i < uses_.size(); i = next++)
        found[i] = check_source(uses_[i], layer_options);
    };
    const unsigned jobs = options_.jobs > 0 ? options_.jobs : usable_cpus();
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread works too: 8 jobs and 3 sources make two extra
    // threads. Without sources none is started.
    for (unsigned i = 1; i < std::min<size_t>(jobs, uses_.size()); ++i)
      workers.emplace_back(work);
    work();
    // All threads must be done before `found` is read and before the listings and options they
    // refer to go out of scope.
    for (std::thread& worker : workers)
      worker.join();
    for (std::vector<CheckProblem>& problems : found)
      problems_.insert(problems_.end(), problems.begin(), problems.end());
  }

  // Prints the problems in document order, each once; the status.
  int print() {
    // The sort is stable, so problems on the same line stay in the order in which the steps found
    // them.
    std::stable_sort(problems_.begin(), problems_.end(),
                     [](const CheckProblem& a, const CheckProblem& b) {
                       return a.document != b.document ? a.document < b.document : a.line < b.line;
                     });
    bool errors = false;
    std::set<std::tuple<size_t, long, std::string>> printed;
    for (const CheckProblem& problem : problems_) {
      // Several combinations can lead to the same problem, so one with the same document, line and
      // text is printed only the first time.
      if (!printed.emplace(problem.document, problem.line, problem.message).second)
        continue;
      errors = errors || problem.severity == Severity::error;
      const std::string line = check_line(options_.documents[problem.document], problem);
      fwrite(line.data(), 1, line.size(), stdout);
    }
    fflush(stdout);
    // The status is -1 when there is an error, 1 when there are only warnings and 0 when nothing
    // was printed.
    if (errors)
      return -1;
    return printed.empty() ? 0 : 1;
  }

  const RunOptions options_;
  const XmlDocument definition_;
  // Members are initialised in the order declared here: the catalogue and the layer index are
  // built from this document, so it must stay above them.
  const XmlDocument layer_list_;
  LayerSetCatalogue catalogue_;
  const LayerIndex layers_;
  const bool whole_documents_;
  std::vector<CheckProblem> problems_;
  std::vector<SourceUse> uses_;
  std::unordered_map<std::string, size_t> used_;
  std::unordered_map<std::string, std::vector<long>> names_;
  std::vector<std::pair<std::string, std::string>> name_order_;  // key and name, first seen
};

}  // namespace

int run_check(const RunOptions& options) {
  return Check(options).run();
}
