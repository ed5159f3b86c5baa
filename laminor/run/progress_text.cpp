#include "laminor/run/progress_text.h"

#include "common/code_page.h"
#include "common/text.h"

namespace {

// The code points a terminal shows two columns wide: the East Asian Wide and Fullwidth ranges
// that Japanese text uses (Hangul, CJK, kana and the full-width forms), and the pictographs.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
constexpr CodePointRange kWideRanges[] = {
    {0x1100, 0x115F},    // Hangul Jamo initial consonants
    {0x2E80, 0x303E},    // CJK radicals, Kangxi radicals, CJK symbols and punctuation
    {0x3041, 0x33FF},    // Hiragana, Katakana, Bopomofo, Hangul compatibility, CJK compatibility
    {0x3400, 0x4DBF},    // CJK unified ideographs extension A
    {0x4E00, 0x9FFF},    // CJK unified ideographs
    {0xA000, 0xA4CF},    // Yi
    {0xAC00, 0xD7A3},    // Hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE30, 0xFE4F},    // CJK compatibility forms
    {0xFF00, 0xFF60},    // Full-width forms
    {0xFFE0, 0xFFE6},    // Full-width signs
    {0x1F300, 0x1F64F},  // Pictographs and emoticons
    {0x1F900, 0x1F9FF},  // Supplemental pictographs
    {0x20000, 0x3FFFD},  // CJK ideographs of planes 2 and 3
};

bool wide(char32_t code_point) {
  for (const CodePointRange& range : kWideRanges) {
    if (code_point >= range.first && code_point <= range.last)
      return true;
  }
  return false;
}

// One character of `text` at `at`: how many bytes and columns it takes.
struct Character {
  size_t bytes;
  size_t columns;
};

// In CP932 a double-byte character is two columns wide and every single byte, the half-width
// katakana 0xA1 to 0xDF included, is one; in UTF-8 a wide character is two. A byte that starts
// no character is one.
Character character_at(std::string_view text, size_t at) {
  const TextCharacter character = narrow_character(text, at);
  if (code_page() == CodePage::cp932)
    return {character.bytes, character.bytes};
  const bool two = character.code_point != kNoCodePoint && wide(character.code_point);
  return {character.bytes, two ? size_t{2} : size_t{1}};
}

// An escape "\xHH" that terminal_text wrote at `at`, which the line keeps whole or cuts before.
bool escape_at(std::string_view text, size_t at) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  return text.size() - at >= 4 && text[at] == '\\' && text[at + 1] == 'x' && hex(text[at + 2]) &&
         hex(text[at + 3]);
}

std::string duration_text(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  if (total >= 3600)
    return format_string("%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return format_string("%ld:%02ld", total / 60, total % 60);
}

}  // namespace

size_t display_columns(std::string_view text) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    const Character character = character_at(text, at);
    at += character.bytes;
    columns += character.columns;
  }
  return columns;
}

std::string progress_text(uint64_t done, uint64_t total, double seconds, std::string_view name,
                          size_t width) {
  const double rate = seconds > 0 ? done / seconds : 0;
  const uint64_t left = total > done ? total - done : 0;
  const std::string text = format_string(
      "[%llu/%llu] %3.0f%% %.1f/s %s left %.*s", static_cast<unsigned long long>(done),
      static_cast<unsigned long long>(total), total > 0 ? 100.0 * done / total : 100.0, rate,
      rate > 0 ? duration_text(left / rate).c_str() : "-:--", static_cast<int>(name.size()),
      name.data());
  size_t columns = 0;
  size_t at = 0;
  while (at < text.size()) {
    const Character character = escape_at(text, at) ? Character{4, 4} : character_at(text, at);
    if (columns + character.columns > width)
      break;
    at += character.bytes;
    columns += character.columns;
  }
  return text.substr(0, at);
}

std::string size_text(uint64_t bytes) {
  constexpr uint64_t kMib = uint64_t{1} << 20, kGib = uint64_t{1} << 30;
  if (bytes >= kGib)
    return format_string("%.1f GiB", bytes / double(kGib));
  if (bytes >= kMib)
    return format_string("%.1f MiB", bytes / double(kMib));
  return format_string("%llu bytes", static_cast<unsigned long long>(bytes));
}
