#include "common/terminal_text.h"

#include <unistd.h>

#include "common/code_page.h"

namespace {

// The bytes of the character at `at` that a terminal shows as a character, or 0: a control
// (C0, DEL, and in UTF-8 the C1 controls) or a byte that starts no valid character is none. A
// CP932 double-byte character shows even where the table leaves it unassigned.
size_t shown_bytes(std::string_view text, size_t at) {
  const TextCharacter character = narrow_character(text, at);
  if (character.bytes == 2 && code_page() == CodePage::cp932)
    return 2;
  const char32_t c = character.code_point;
  if (c == kNoCodePoint || c < 0x20 || (c >= 0x7F && c <= 0x9F))
    return 0;
  return character.bytes;
}

void append_escaped(std::string* out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0xF];
}

}  // namespace

std::string terminal_text(std::string_view text, std::string_view kept) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (kept.find(text[at]) != std::string_view::npos) {
      out += text[at++];
      continue;
    }
    const size_t shown = shown_bytes(text, at);
    if (shown == 0) {
      append_escaped(&out, static_cast<unsigned char>(text[at++]));
      continue;
    }
    out.append(text, at, shown);
    at += shown;
  }
  return out;
}

bool is_terminal(int fd) {
  return isatty(fd) != 0;
}
