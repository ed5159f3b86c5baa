/*
 * Converts text between UTF-8, UTF-16 and a narrow encoding that is either UTF-8 or CP932, and
 * finds character boundaries in it. Conversions go one character at a time through a code point: a
 * decoder takes bytes off the front, then an encoder appends the target form or the caller's
 * replacement. The shared state is the code page in force, which decides how narrow text is read
 * and written, and one pair of iconv descriptors per thread for CP932. The code page starts as
 * UTF-8, so it has to be selected before narrow text in another encoding is handled.
 */
#include "common/code_page.h"

#include <iconv.h>
#include <langinfo.h>

#include <strings.h>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A plain variable read without a lock by all threads, so it is to be set before other threads
// start converting.
CodePage g_code_page = CodePage::utf8;

// The character sets of the locales that select CP932, as nl_langinfo(CODESET) names them
// (compared without regard to the case of letters).
constexpr const char* kShiftJisCodesets[] = {"SHIFT_JIS", "SJIS", "CP932", "WINDOWS-31J"};

// Compares against ASCII ranges rather than calling tolower, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

constexpr char32_t kNoCharacter = kNoCodePoint;

// One iconv conversion of a single character, opened once per direction and thread (an iconv
// descriptor keeps state, so threads do not share one) and kept while the thread lasts.
class Converter {
 public:
  Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~Converter() {
    if (handle_ != reinterpret_cast<iconv_t>(-1))
      iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in` completely into `out`; returns the output length, or -1 when the input is
  // not one complete, convertible character.
  int convert(const char* in, size_t in_size, char* out, size_t out_capacity) {
    // When iconv_open failed, every conversion reports failure, so callers fall back to their
    // replacement instead of stopping.
    if (handle_ == reinterpret_cast<iconv_t>(-1))
      return -1;
    // Returns the descriptor to its initial state, so that a previous character that failed
    // halfway cannot affect this one.
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    char* in_cursor = const_cast<char*>(in);
    char* out_cursor = out;
    size_t in_left = in_size;
    size_t out_left = out_capacity;
    // Covers invalid input, incomplete input and a full output buffer alike. A best-fit
    // substitution is not an error here, which is why encode_cp932 decodes the result again.
    if (iconv(handle_, &in_cursor, &in_left, &out_cursor, &out_left) == static_cast<size_t>(-1))
      return -1;
    if (in_left != 0)
      return -1;
    return static_cast<int>(out_cursor - out);
  }

 private:
  iconv_t handle_;
};

Converter& cp932_decoder() {
  thread_local Converter converter("UTF-32LE", "CP932");
  return converter;
}

Converter& cp932_encoder() {
  thread_local Converter converter("CP932", "UTF-32LE");
  return converter;
}

char32_t decode_cp932_bytes(const char* bytes, size_t size) {
  // Room for two UTF-32 units, so a result longer than one character shows up as a length other
  // than 4.
  unsigned char out[8];
  int length = cp932_decoder().convert(bytes, size, reinterpret_cast<char*>(out), sizeof out);
  if (length != 4)
    return kNoCharacter;
  // The top byte is widened to unsigned first, because shifting an int left by 24 could reach its
  // sign bit.
  return static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) |
                               (static_cast<uint32_t>(out[3]) << 24));
}

// Appends the CP932 form of `c`, or `replacement` when CP932 has no exact counterpart. glibc's
// table maps some characters by best fit (U+00A5 to 0x5C, a path separator); a character is
// taken only when its CP932 bytes decode back to the same character.
void encode_cp932(char32_t c, char replacement, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  unsigned char in[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                         static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
  char bytes[8];
  int length =
      cp932_encoder().convert(reinterpret_cast<const char*>(in), sizeof in, bytes, sizeof bytes);
  if (length <= 0 || length > 2 || decode_cp932_bytes(bytes, length) != c) {
    out.push_back(replacement);
    return;
  }
  out.append(bytes, length);
}

// Does no validity check: the caller passes a real code point, not kNoCharacter or a surrogate.
// U+3042 takes the third branch and gives E3 81 82.
void encode_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void encode_utf16(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  // The remaining 20 bits are split 10 and 10: U+1F600 leaves 0xF600, giving D83D and DE00.
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
}

// The range includes ASCII letters and the backslash (0x5C), so a byte's role in CP932 text is
// known only by scanning from a character boundary.
bool is_cp932_trail_byte(unsigned char byte) {
  return byte >= 0x40 && byte <= 0xFC && byte != 0x7F;
}

// Decodes one UTF-8 character at text[*pos]; advances *pos past it (one byte for an invalid
// sequence, which yields kNoCharacter).
char32_t decode_utf8(std::string_view text, size_t* pos) {
  const TextCharacter character = utf8_character(text, *pos);
  *pos += character.bytes;
  return character.code_point;
}

// Decodes one narrow character at text[*pos] in the code page in force; advances *pos.
char32_t decode_narrow(std::string_view text, size_t* pos) {
  const TextCharacter character = narrow_character(text, *pos);
  *pos += character.bytes;
  return character.code_point;
}

void append_narrow(char32_t c, char replacement, std::string& out) {
  // Tested before the code page, since encode_utf8 would write the marker out as if it were a
  // character.
  if (c == kNoCharacter) {
    out.push_back(replacement);
  } else if (g_code_page == CodePage::utf8) {
    encode_utf8(c, out);
  } else {
    encode_cp932(c, replacement, out);
  }
}

}  // namespace

// Never fails: a null or unknown codeset means UTF-8, whereas code_page_named reports an unknown
// name to its caller.
CodePage code_page_for_codeset(const char* codeset) {
  if (codeset == nullptr)
    return CodePage::utf8;
  for (const char* shift_jis : kShiftJisCodesets) {
    if (strcasecmp(codeset, shift_jis) == 0)
      return CodePage::cp932;
  }
  return CodePage::utf8;
}

std::optional<CodePage> code_page_named(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "cp932")
    return CodePage::cp932;
  if (lower == "utf-8")
    return CodePage::utf8;
  return std::nullopt;
}

void select_code_page_from_locale() {
  // Has to come first: nl_langinfo describes the locale in force, which is "C" until setlocale
  // adopts the environment's.
  setlocale(LC_CTYPE, "");
  g_code_page = code_page_for_codeset(nl_langinfo(CODESET));
}

void set_code_page(CodePage page) {
  g_code_page = page;
}

CodePage code_page() {
  return g_code_page;
}

bool is_lead_byte(unsigned char byte) {
  if (g_code_page == CodePage::utf8)
    return false;
  // Stops at 0xEF, short of is_cp932_lead_byte, which goes on to 0xFC; split_separator looks for
  // the characters that fall in between.
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xEF);
}

bool is_cp932_lead_byte(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Requires `at` to be inside `text`. The lead bytes 0xC0 and 0xC1 are left out because they could
// only start overlong forms of ASCII.
TextCharacter utf8_character(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80)
    return {1, lead};
  size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (text.size() - at < length)
    return {};
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80)
      return {};
    c = (c << 6) | (next & 0x3F);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 yields 0, below the 0x800 a three-byte form
  // must reach; ED A0 80 yields the surrogate D800; F4 90 80 80 yields 0x110000.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return {};
  return {length, c};
}

TextCharacter cp932_character(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80)
    return {1, byte};
  // Half-width katakana are single bytes in the same order as in Unicode, so 0xB1 becomes U+FF71
  // without iconv.
  if (byte >= 0xA1 && byte <= 0xDF)
    return {1, static_cast<char32_t>(0xFF61 + (byte - 0xA1))};
  if (!is_cp932_lead_byte(byte) || at + 1 >= text.size() ||
      !is_cp932_trail_byte(static_cast<unsigned char>(text[at + 1])))
    return {};
  // A well-formed pair takes two bytes even when it has no mapping, so its trail byte is not read
  // again as a character of its own.
  return {2, decode_cp932_bytes(text.data() + at, 2)};
}

TextCharacter narrow_character(std::string_view text, size_t at) {
  return g_code_page == CodePage::utf8 ? utf8_character(text, at) : cp932_character(text, at);
}

char32_t first_unheld_character(std::string_view utf8) {
  for (size_t pos = 0; pos < utf8.size();) {
    const char32_t c = decode_utf8(utf8, &pos);
    if (c == kNoCharacter || g_code_page == CodePage::utf8)
      continue;
    std::string narrow;
    encode_cp932(c, '\0', narrow);
    // A lone NUL means the replacement was used, unless the character is U+0000 itself. Invalid
    // UTF-8 was skipped above and is not reported.
    if (narrow == std::string(1, '\0') && c != 0)
      return c;
  }
  return kNoCharacter;
}

// Finds a backslash byte that is really the second half of a character, but that code relying on
// is_lead_byte would take for a separator. F0 5C returns 1, while 83 5C is passed over because
// 0x83 is a lead byte to both tests.
size_t split_separator(std::string_view text) {
  if (g_code_page != CodePage::cp932)
    return std::string_view::npos;
  for (size_t at = 0; at < text.size();) {
    const TextCharacter character = cp932_character(text, at);
    if (character.bytes == 2 && text[at + 1] == '\\' &&
        !is_lead_byte(static_cast<unsigned char>(text[at])))
      return at + 1;
    at += character.bytes;
  }
  return std::string_view::npos;
}

std::string code_point_name(char32_t code_point) {
  char name[16];
  snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return name;
}

std::string narrow_to_utf8(std::string_view text, char replacement) {
  std::string out;
  // Only a starting size: one half-width katakana byte grows to three bytes of UTF-8.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = decode_narrow(text, &pos);
    if (c == kNoCharacter) {
      out.push_back(replacement);
    } else {
      encode_utf8(c, out);
    }
  }
  return out;
}

std::string utf8_to_narrow(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();)
    append_narrow(decode_utf8(text, &pos), replacement, out);
  return out;
}

// Targets CP932 whatever code page is in force, unlike utf8_to_narrow.
std::string utf8_to_cp932(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, &pos);
    if (c == kNoCharacter)
      out.push_back(replacement);
    else
      encode_cp932(c, replacement, out);
  }
  return out;
}

std::string utf16_to_narrow(std::u16string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without its partner falls
      // to the next branch and becomes the replacement.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kNoCharacter;
    }
    append_narrow(c, replacement, out);
  }
  return out;
}

std::u16string narrow_to_utf16(std::string_view text, char replacement) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = decode_narrow(text, &pos);
    // The replacement is widened straight to a code point, so it has to be an ASCII character.
    encode_utf16(c == kNoCharacter ? static_cast<char32_t>(replacement) : c, out);
  }
  return out;
}

size_t character_boundary_before(std::string_view text, size_t limit) {
  if (text.size() <= limit)
    return text.size();
  if (code_page() == CodePage::utf8) {
    // text[limit] exists because the text is longer than the limit. Backing up over continuation
    // bytes lands on the lead byte of the split character: 61 E3 81 82 with limit 3 is cut at 1.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    return cut;
  }
  size_t cut = 0;
  // CP932 cannot be scanned backwards, so this walks from the start. It ends because each
  // character advances `i`, and `i` stays within the limit and so inside the text; 83 5C 41 with
  // limit 1 gives 0.
  for (size_t i = 0;;) {
    const size_t bytes = cp932_character(text, i).bytes;
    if (i + bytes > limit)
      return cut;
    i += bytes;
    cut = i;
  }
}

void append_utf8(char32_t c, std::string& out) {
  encode_utf8(c, out);
}
