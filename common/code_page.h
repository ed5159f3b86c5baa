#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The narrow code page in which every string of the programs is held.
enum class CodePage { utf8, cp932 };

/// The code page that a locale's character set (as nl_langinfo(CODESET) names it) selects:
/// CP932 for a Shift_JIS character set (SHIFT_JIS, SJIS, CP932, WINDOWS-31J, in any letter
/// case), UTF-8 for anything else (a UTF-8 locale, the C/POSIX locale, none at all).
CodePage code_page_for_codeset(const char* codeset);

/// The code page that `--code-page` names: "cp932" or "utf-8" in any letter case; nothing for
/// any other word.
std::optional<CodePage> code_page_named(std::string_view name);

/// Chooses the narrow code page from the locale's character set (LC_CTYPE), as
/// code_page_for_codeset says.
void select_code_page_from_locale();

/// Chooses the narrow code page explicitly (tests pin it this way).
void set_code_page(CodePage page);

/// The narrow code page in force; UTF-8 until one is chosen.
CodePage code_page();

/// True when `byte` starts a double-byte character of the narrow code page for the path
/// helpers' lead-byte rule: 0x81-0x9F and 0xE0-0xEF in CP932; never in UTF-8, where no byte of
/// a multi-byte character is ASCII. The rule decides where names split at separators and which
/// bytes are letters; it is not CP932's full lead set (see cp932_character), so a character
/// whose first byte is 0xF0-0xFC is two single bytes to it.
bool is_lead_byte(unsigned char byte);

/// The bytes of the character that starts at `text[i]` under the lead-byte rule: 2 for a lead
/// byte with its second byte after it, else 1. The path helpers step by it so that they never
/// take the second byte of a double-byte character for a separator.
inline size_t character_bytes(std::string_view text, size_t i) {
  return is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
}

/// The code point of a byte sequence that is no character.
inline constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

/// One character of text as decoded: how many bytes it takes (at least 1) and its code point,
/// kNoCodePoint when the bytes are no valid character.
struct TextCharacter {
  size_t bytes = 1;
  char32_t code_point = kNoCodePoint;
};

/// True when `byte` is one of CP932's lead bytes, 0x81-0x9F and 0xE0-0xFC: the set that text
/// is decoded with (the conversions, terminal text, progress text, JSON).
bool is_cp932_lead_byte(unsigned char byte);

/// The UTF-8 character at `text[at]` (`at` < size): a valid sequence gives its length and code
/// point; anything else (a stray continuation byte, an overlong form, a surrogate, a value past
/// U+10FFFF, a cut sequence) is 1 byte and kNoCodePoint.
TextCharacter utf8_character(std::string_view text, size_t at);

/// The CP932 character at `text[at]` (`at` < size): a lead byte (is_cp932_lead_byte) with a
/// second byte 0x40-0x7E or 0x80-0xFC is 2 bytes, its code point from CP932's table
/// (kNoCodePoint where the table has none); ASCII and the half-width katakana 0xA1-0xDF are 1
/// byte; 0x80, 0xA0, 0xFD-0xFF and a lead byte without a valid second byte are 1 byte and
/// kNoCodePoint.
TextCharacter cp932_character(std::string_view text, size_t at);

/// The character at `text[at]` in the narrow code page in force.
TextCharacter narrow_character(std::string_view text, size_t at);

/// The first character of UTF-8 text that the narrow code page cannot hold exactly (one that
/// utf8_to_narrow replaces), or kNoCodePoint when it holds them all.
char32_t first_unheld_character(std::string_view utf8);

/// The offset of the first 0x5C byte of narrow CP932 text that is the second byte of a CP932
/// character whose first byte the lead-byte rule does not know (0xF0-0xFC, as in U+7E8A, FA
/// 5C), so that a name splits there at a separator; npos when there is none or the code page
/// in force is UTF-8.
size_t split_separator(std::string_view text);

/// "U+00E9": how messages name a code point.
std::string code_point_name(char32_t code_point);

/// The length of the longest start of `text` of at most `limit` bytes that ends at a character
/// boundary of the narrow code page (in UTF-8 the start of a character, in CP932 after a whole
/// double-byte character of the full lead set).
size_t character_boundary_before(std::string_view text, size_t limit);

/// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
void append_utf8(char32_t c, std::string& out);

/// Narrow text to UTF-8. Bytes that are not valid narrow text become `replacement`.
std::string narrow_to_utf8(std::string_view text, char replacement);

/// UTF-8 to narrow text. Characters that the narrow code page cannot hold exactly (no best-fit
/// mapping) and bytes that are not valid UTF-8 become `replacement`.
std::string utf8_to_narrow(std::string_view text, char replacement);

/// UTF-8 to CP932 whatever the code page in force (the CP932 spelling of a name, to tell a
/// user who runs in UTF-8 that a file is named in CP932). No best-fit mapping, as
/// utf8_to_narrow.
std::string utf8_to_cp932(std::string_view text, char replacement);

/// UTF-16 (native 16-bit units, as decoded from UTF-16LE) to narrow text. Characters that the
/// narrow code page cannot hold and unpaired surrogates become `replacement`.
std::string utf16_to_narrow(std::u16string_view text, char replacement);

/// Narrow text to UTF-16 units. Bytes that are not valid narrow text become `replacement`.
std::u16string narrow_to_utf16(std::string_view text, char replacement);
