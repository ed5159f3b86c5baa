/*
 * Rewrites text so that a terminal displays it rather than obeys it. terminal_text walks the text
 * by character, asks the scanner for the code page in force how many bytes to copy, and writes one
 * byte as an escape when the answer is 0. is_terminal tells callers whether a descriptor needs
 * this treatment.
 */
#include "common/terminal_text.h"

#include <unistd.h>

#include "common/code_page.h"

namespace {

bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// The bytes of the valid UTF-8 character at `at` that a terminal shows as a character (no C1
// control), or 0.
size_t utf8_shown_bytes(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80)
    return is_control(lead) ? 0 : 1;
  size_t length = 0;
  char32_t code_point = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size())
    return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80)
      return 0;
    // Each following byte adds six bits: E3 81 82 goes from 0x3 to 0xC1 to 0x3042.
    code_point = code_point << 6 | (next & 0x3F);
  }
  // The lower bound rejects overlong forms: E0 80 AF would decode to 0x2F, below the 0x800 that
  // three bytes start at. Surrogates are rejected too.
  const bool valid =
      code_point >= least && code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
  return valid && (code_point < 0x80 || code_point > 0x9F) ? length : 0;
}

// The bytes of the CP932 character at `at` that a terminal shows, or 0.
size_t cp932_shown_bytes(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) {
    if (at + 1 >= text.size())
      return 0;
    const auto trail = static_cast<unsigned char>(text[at + 1]);
    return trail >= 0x40 && trail <= 0xFC && trail != 0x7F ? 2 : 0;
  }
  if (is_control(lead) || lead == 0x80 || lead == 0xA0 || lead >= 0xFD)
    return 0;
  return 1;
}

void append_escaped(std::string* out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0xF];
}

}  // namespace

std::string terminal_text(std::string_view text, std::string_view kept) {
  const bool cp932 = code_page() == CodePage::cp932;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // Tested at character starts only, so a kept byte value within a multi-byte character does not
    // split it.
    if (kept.find(text[at]) != std::string_view::npos) {
      out += text[at++];
      continue;
    }
    const size_t shown = cp932 ? cp932_shown_bytes(text, at) : utf8_shown_bytes(text, at);
    if (shown == 0) {
      // Only one byte is consumed, so the one after it is judged afresh: in CP932, 81 followed by
      // 1B gives \x81 and then \x1B.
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
