/*
 * Lower-cases, splits, formats and reads narrow text, and parses decimal numbers. The functions
 * keep no state of their own and can be used separately; parse_atol is scan_decimal reduced to its
 * value. A failed read or format gives an empty string, and text without digits gives 0.
 */
#include "common/text.h"

#include <cstdarg>
#include <limits>
#include <memory>

#include "common/code_page.h"

namespace {

constexpr size_t kLineBufferSize = 16384;

bool is_c_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::string to_lower_dbcs(const std::string& text) {
  std::string result = text;
  // Lead and trail bytes stay as they are.
  for (size_t i = 0; i < result.size(); i += character_bytes(result, i)) {
    if (result[i] >= 'A' && result[i] <= 'Z')
      result[i] = static_cast<char>(result[i] - 'A' + 'a');
  }
  return result;
}

std::vector<std::string> split_string(const std::string& text, const std::string& separator) {
  // An empty separator would be found at start every time without moving on, and the loop below
  // would never end.
  if (separator.empty())
    return {text};
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    if (found == std::string::npos) {
      // The rest is added even when it is empty: "a,,b," split at "," gives "a", "", "b" and "".
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

std::string format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    return "";
  }
  auto buffer = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
  vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  return std::string(buffer.get());
}

std::string read_line(FILE* stream) {
  if (feof(stream))
    return "";
  char buffer[kLineBufferSize] = {};
  // A line longer than 16383 bytes comes back in pieces over several calls.
  if (fgets(buffer, sizeof buffer, stream) == nullptr)
    return "";
  std::string line(buffer);  // Up to the first NUL byte.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

DecimalScan scan_decimal(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size() && is_c_space(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number, whose range is one larger, and saturate.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  DecimalScan scan;
  const size_t first_digit = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // The division truncates toward zero, which gives the lowest value that still has room for
    // this digit: for 8 the limit is -922337203685477580, for 9 it is -922337203685477579.
    if (value < (kMin + digit) / 10) {
      value = kMin;
      // Goes on through the remaining digits, so that scan.end lands after the whole number.
      continue;
    }
    value = value * 10 - digit;
  }
  scan.has_digits = i > first_digit;
  scan.end = i;
  if (negative)
    scan.value = value;
  else
    scan.value = value == kMin ? std::numeric_limits<int64_t>::max() : -value;
  return scan;
}

int64_t parse_atol(std::string_view text) {
  return scan_decimal(text).value;
}
