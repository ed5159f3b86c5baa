#pragma once

#include <string>
#include <string_view>

/// Narrow text as it may be shown on a terminal, in the code page in force: every byte that
/// would act on the terminal instead of showing, or that starts no valid character, is written
/// "\xHH" (two upper-case hex digits), as ls shows such names. These are the C0 controls
/// (0x00-0x1F), DEL (0x7F), and in UTF-8 the C1 controls U+0080-U+009F (each of their two
/// bytes) and every byte of an invalid or cut sequence; in CP932, where 0x81-0x9F and
/// 0xE0-0xFC start double-byte characters, a lead byte without a valid second byte and the
/// bytes 0x80, 0xA0 and 0xFD-0xFF. A byte found in `kept` (a message's "\n") stays as it is.
std::string terminal_text(std::string_view text, std::string_view kept = "");

/// True when `fd` is a terminal: text written there goes through terminal_text.
bool is_terminal(int fd);
