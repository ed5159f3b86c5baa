#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

/// A copy of `text` with the ASCII capitals outside double-byte characters lowered.
std::string to_lower_dbcs(const std::string& text);

/// The pieces of `text` between occurrences of `separator`, empty pieces included; the empty
/// text gives one empty piece. An empty separator gives the whole text as one piece.
std::vector<std::string> split_string(const std::string& text, const std::string& separator);

/// printf-style formatting into a new string; an encoding failure gives the empty string.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The next line of `stream` (at most 16383 bytes) without its trailing CR and LF bytes; the
/// empty string once the stream's end-of-file indicator is set.
std::string read_line(FILE* stream);

/// A decimal number read from `text` at `start` the way the C library reads one: leading white
/// space skipped, an optional sign, decimal digits up to the first other byte. `value` is 0
/// without digits and saturates beyond the 64-bit range; `end` is where the digits stop.
struct DecimalScan {
  int64_t value = 0;
  bool has_digits = false;
  size_t end = 0;
};
DecimalScan scan_decimal(std::string_view text, size_t start = 0);

/// The value of `text` converted the way the C library's atol converts it: leading white space
/// skipped, an optional sign, decimal digits up to the first other byte; no digits gives 0.
/// Values beyond the 64-bit range saturate instead of overflowing.
int64_t parse_atol(std::string_view text);
