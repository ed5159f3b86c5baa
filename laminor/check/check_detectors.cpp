// The detectors that --check and the hints of a run on a terminal share.
#include "image/alpha_count.h"
#include "laminor/check/check.h"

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
#include "laminor/documents/catalogue.h"
#include "laminor/documents/definition_model.h"
#include "laminor/documents/output_folder.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"
#include "laminor/documents/walk.h"
#include "laminor/models/document_model.h"
#include "laminor/plan/selection.h"
#include "laminor/render/compose.h"
#include "laminor/render/load_layer.h"
#include "laminor/run/machine_limits.h"
#include "xml/xml_document.h"

namespace {

// The marker line of a description file.
constexpr char kHotSpotMarker[] = "#hot-spot";

// ---- Text: code points, edit distance, half-width katakana ----

// The code points of UTF-8 text; a byte that starts no valid character counts as one
// kNoCodePoint.
std::u32string code_points(std::string_view utf8) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    const TextCharacter character = utf8_character(utf8, i);
    points.push_back(character.code_point);
    // Each step moves on by the bytes the decoder took, so the loop ends only if that count is at
    // least one, for an invalid byte too.
    i += character.bytes;
  }
  return points;
}

// True when `a` becomes `b` by adding, removing or changing at most one code point.
bool within_one_edit(const std::u32string& a, const std::u32string& b) {
  // Sorting by length folds adding and removing into one case, where the longer text has one code
  // point too many.
  const std::u32string& longer = a.size() >= b.size() ? a : b;
  const std::u32string& shorter = a.size() >= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1)
    return false;
  size_t start = 0;
  while (start < shorter.size() && shorter[start] == longer[start])
    ++start;
  // The shorter text is a prefix of the longer one, which the length test above holds to at most
  // one extra code point.
  if (start == shorter.size())
    return true;
  // At the first difference one code point is dropped from the longer text, and also from the
  // shorter when the lengths match, which is a change. For ポズ against ポーズ, start is 1 and skip is
  // 0, so ズ is compared with ズ.
  const size_t skip = longer.size() == shorter.size() ? 1 : 0;
  return std::u32string_view(shorter).substr(start + skip) ==
         std::u32string_view(longer).substr(start + 1);
}

// Full-width katakana for the half-width forms U+FF66 to U+FF9D, in order.
constexpr char16_t kFullWidthKatakana[] =
    u"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモ"
    u"ヤユヨラリルレロワン";

// From カ to チ plain and voiced kana alternate, so even offsets are the plain ones. The small ッ
// after ヂ breaks that rhythm, which is why ツ, テ and ト are tested singly.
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
  std::u32string result;
  for (char32_t point : text) {
    if (point >= 0xFF66 && point <= 0xFF9D) {
      // The table has one entry for each of the 56 code points in the range, so this index stays
      // inside it: ﾎ (U+FF8E) gives index 40, ホ.
      result.push_back(kFullWidthKatakana[point - 0xFF66]);
      continue;
    }
    const bool voiced = point == 0xFF9E;
    const bool semi_voiced = point == 0xFF9F;
    if (!result.empty() && voiced && voiceable(result.back())) {
      // A voiced kana directly follows its plain form, except that ウ is followed by the small ェ
      // and so needs ヴ by name.
      result.back() = result.back() == U'ウ' ? U'ヴ' : result.back() + 1;
      continue;
    }
    if (!result.empty() && semi_voiced && semi_voiceable(result.back())) {
      // ハ to ホ come in threes (ホ, ボ, ポ), so the semi-voiced form is two further on. ﾎﾟｰｽﾞ, five
      // code points, thus becomes the three of ポーズ.
      result.back() += 2;
      continue;
    }
    // A sound mark that cannot join the kana before it is kept, and then counts as a code point of
    // its own in the edit distance.
    result.push_back(point);
  }
  return result;
}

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
    // The first condition holds only when something was converted, so a misspelling without
    // half-width forms waits for the second loop. One edit is allowed on top of the conversion.
    if (full_width != given && within_one_edit(full_width, word))
      return ClassWordMiss{level, "in half-width katakana"};
  }
  // Misspellings come after a full pass, so that an exact class word of a later level is not
  // reported as a near miss of an earlier one. When several words are one edit away, the lowest
  // level wins.
  for (size_t level = 0; level < std::size(kClassLevels); ++level) {
    if (within_one_edit(given, code_points(kClassLevels[level].class_word)))
      return ClassWordMiss{level, ""};
  }
  return std::nullopt;
}

const char* foreign_picture_kind(std::string_view head) {
  struct Signature {
    std::string_view bytes;
    size_t offset;
    const char* kind;
  };
  // The TIFF entries state their length because a view made from the literal alone would stop at
  // the zero byte, leaving "MM" to match far too much.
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
    if (signature.offset == 8 && !head.starts_with("RIFF"))
      continue;
    // The size test must come first: substr throws when the offset lies past the end. WebP
    // therefore needs at least 12 bytes in `head`.
    if (head.size() >= signature.offset + signature.bytes.size() &&
        head.substr(signature.offset, signature.bytes.size()) == signature.bytes)
      return signature.kind;
  }
  return nullptr;
}

bool near_hot_spot_marker(const std::string& line) {
  // The marker itself squeezes to "#hotspot" below, so it has to be ruled out first.
  if (line == kHotSpotMarker)
    return false;
  std::string squeezed;
  for (char c : lower_ascii(line))
    if (c != ' ' && c != '\t' && c != '-' && c != '_')
      squeezed += c;
  // The two tests do not add up: "# Hot_Spot" passes the first and "#hot-spt" the second, but
  // "#hotspt" fails both. A line that still ends in a carriage return is one code point too long
  // and counts as near.
  return squeezed == "#hotspot" ||
         within_one_edit(code_points(lower_ascii(line)), code_points(kHotSpotMarker));
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::vector<CheckProblem> name_text_problems(const WalkedCombination& combination) {
  std::vector<CheckProblem> problems;
  if (code_page() != CodePage::cp932)
    return problems;
  for (const NameText& text : name_texts(combination)) {
    const long line = text.element.empty() ? 0 : element_line(text.element);
    const char32_t unheld = first_unheld_character(text.utf8);
    if (unheld != kNoCodePoint) {
      problems.push_back(
          {kDefinitionDocument, line, Severity::error, CheckKind::unheld_character,
           format_string("%s %s holds %s, which CP932 cannot hold: output names have \"?\" in "
                         "its place, and names that differ only there are one file",
                         text.attribute, quoted(text.narrow).c_str(),
                         code_point_name(unheld).c_str())});
      // One text gives at most one problem, and the unheld character takes precedence over a
      // split.
      continue;
    }
    const size_t split = split_separator(text.narrow);
    if (split == std::string::npos)
      continue;
    // `split` is the index of the 0x5C byte, so the lead byte stands just before it: ソ is shown as
    // 83 5C. The cast keeps a signed char from printing as FFFFFF83.
    problems.push_back(
        {kDefinitionDocument, line, Severity::warning, CheckKind::split_name,
         format_string("%s %s has the CP932 character %02X 5C, whose second byte output names "
                       "take for a folder separator: its pictures go into a folder that the "
                       "document does not name",
                       text.attribute, quoted(text.narrow).c_str(),
                       static_cast<unsigned char>(text.narrow[split - 1]))});
  }
  return problems;
}

// `level` is not checked and must be below the size of kClassLevels.
std::string narrow_word(size_t level) {
  return utf8_to_narrow(kClassLevels[level].class_word, '?');
}
