#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "laminor/documents/walk.h"
#include "laminor/run/options.h"

class XmlDocument;

/// How serious a problem that the check finds is: an error makes a run fail, a warning gives a
/// picture that is not what the documents mean, or none at all.
enum class Severity { warning, error };

/// What kind of mistake a problem is. Terminal hints say one line per kind.
enum class CheckKind {
  class_word,          ///< a near miss of a class word, or a class word at the wrong level
  empty_level,         ///< an element under which the walk finds nothing
  default_no_child,    ///< a default naming no child
  default_unread,      ///< a default where the document's model never reads one
  missing_file,        ///< a description file or picture that cannot be opened, an empty src
  foreign_picture,     ///< a picture that is neither PNG nor BMP
  unreadable_picture,  ///< a PNG or BMP file that its reader refuses
  no_hot_spot,         ///< a description file without the "#hot-spot" line
  repeated_name,       ///< two combinations with one output name
  outside_output,      ///< an output name that leads outside the output folder
  uncreatable_output,  ///< an output name under which no file can be created
  layer_set,           ///< a part that no layer set holds
  straight_alpha,      ///< a layer taken as premultiplied that holds straight colour
  no_combination,      ///< a definition document that yields no combination
  unheld_character,    ///< an id with a character that the code page cannot hold
  split_name,          ///< an id whose CP932 form splits at a separator
};

/// The documents a problem can come from, as CheckProblem::document counts them.
inline constexpr size_t kDefinitionDocument = 0;
inline constexpr size_t kLayerListDocument = 1;

/// One problem: where it comes from (document 0 is the definition, 1 the layer list; the line
/// of the element), how serious it is and what it is, in narrow text without a line feed.
struct CheckProblem {
  size_t document = 0;
  long line = 0;
  Severity severity = Severity::warning;
  CheckKind kind = CheckKind::class_word;
  std::string message;
};

/// `text` in double quotes, as the check's messages name things.
std::string quoted(const std::string& text);

/// The class word of level `level` (an index into kClassLevels) in the narrow code page.
std::string narrow_word(size_t level);

/// "DOCUMENT:LINE: error: message" (or "warning:"), with a line feed.
std::string check_line(const std::string& document_path, const CheckProblem& problem);

/// A class attribute that comes close to one of the five class words: the level it names and
/// how it differs from the word.
struct ClassWordMiss {
  /// Index into kClassLevels.
  size_t level = 0;
  /// How it differs: empty when misspelt, else "in half-width katakana" or "in English".
  const char* how = "";
};

/// Whether `narrow_class` (narrow text) is a near miss of a class word: at most one code point
/// added, removed or changed, the word in half-width katakana, or the level's English name in
/// any letter case, singular or plural. None for a class word itself and anything else.
std::optional<ClassWordMiss> class_word_near_miss(const std::string& narrow_class);

/// The kind of picture file that `head` (the file's first bytes) starts with, when it is one of
/// the formats that laminor does not read (JPEG, GIF, WebP, PSD, TIFF); null otherwise.
const char* foreign_picture_kind(std::string_view head);

/// Whether `line` of a description file comes close to the marker line "#hot-spot" without
/// being it: another letter case, spaces or no hyphen, or one character off.
bool near_hot_spot_marker(const std::string& line);

/// What the code page does to the ids (and part group classes) of `combination`'s output name,
/// at the line of the element that holds each: an error for one with a character that the code
/// page cannot hold (the name has "?" in its place, so names that differ only there are one
/// file), a warning for one whose CP932 form has a second byte 0x5C that the name takes for a
/// folder separator. The message names the text, not the combination, so a text used by many
/// combinations gives one message. None in UTF-8.
std::vector<CheckProblem> name_text_problems(const WalkedCombination& combination);

/// What the walk passes over in `definition`: class words that are near misses or stand at the
/// wrong level, levels that find nothing, defaults that name no child or are never read; in
/// document order.
std::vector<CheckProblem> check_structure(const XmlDocument& definition);

/// Reads both documents of `options`, and every description file and picture that the walk
/// would use, and prints one line per problem on `out` (standard output for --check, standard
/// error after a --strict run), in document order; creates nothing. Status 0 when nothing was
/// found, 1 with warnings only, -1 with an error.
int run_check(const RunOptions& options, FILE* out = stdout);
