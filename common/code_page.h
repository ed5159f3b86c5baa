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

/// True when `byte` starts a double-byte character of the narrow code page: 0x81-0x9F and
/// 0xE0-0xEF in CP932; never in UTF-8, where no byte of a multi-byte character is ASCII.
bool is_lead_byte(unsigned char byte);

/// The bytes of the character that starts at `text[i]`: 2 for a lead byte with its second byte
/// after it, else 1. Byte-wise helpers step by it so that they never take the second byte of a
/// double-byte character for a character of its own.
inline size_t character_bytes(std::string_view text, size_t i) {
  return is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
}

/// The length of the longest start of `text` of at most `limit` bytes that ends at a character
/// boundary of the narrow code page (in UTF-8 the start of a character, in CP932 after a whole
/// double-byte character).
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
