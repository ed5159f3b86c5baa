/*
 * Turns a scanned description body into narrow text and hands such text to the atomic file writer.
 * A leading byte-order mark decides whether the body is decoded as UTF-16 and converted, or copied
 * byte for byte.
 */
#include "blurbex/description.h"

#include <algorithm>

#include "common/code_page.h"
#include "common/output_file.h"

namespace {

// The two zero bytes that find_description puts after a description body.
constexpr size_t kTerminatorSize = 2;
// The UTF-16 byte-order mark as it is stored little-endian.
constexpr unsigned char kByteOrderMark[] = {0xFF, 0xFE};
constexpr char kReplacement = '+';

std::u16string utf16le_units(const unsigned char* bytes, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    // The low byte comes first: 42 30 gives 0x3042.
    char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0)
      break;
    units.push_back(unit);
  }
  return units;
}

}  // namespace

std::string wide_to_ansi(std::u16string_view text) {
  return utf16_to_narrow(text, kReplacement);
}

std::string description_text(const std::vector<unsigned char>& description) {
  // Without the comparison, a vector shorter than the terminator would wrap the unsigned
  // subtraction to a huge size.
  size_t size = description.size() > kTerminatorSize ? description.size() - kTerminatorSize : 0;
  const unsigned char* bytes = description.data();
  if (size >= sizeof kByteOrderMark && std::equal(bytes, bytes + 2, kByteOrderMark))
    return wide_to_ansi(utf16le_units(bytes + 2, size - 2));
  // With no zero byte in the body, end is bytes + size and the whole body is kept.
  const unsigned char* end = std::find(bytes, bytes + size, 0);
  return std::string(bytes, end);
}

OutputResult write_description_file(const std::string& path, const std::string& text) {
  const OutputChunk chunks[] = {{text.data(), text.size()}};
  return write_file_atomically(path, chunks, kNewFileMode);
}
