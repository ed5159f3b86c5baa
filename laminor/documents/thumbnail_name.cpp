/*
 * Flattens a picture name into one path component in a single pass over its bytes. Double-byte
 * characters are copied whole, so their second byte is never taken for a separator. The extension
 * is cut off afterwards, and an overlong result gives up its tail for a hash.
 */
#include "laminor/documents/thumbnail_name.h"

#include "common/code_page.h"
#include "common/paths.h"
#include "common/text.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"

namespace {

// The longest file name (one component) that Linux file systems take.
constexpr size_t kMaxFileNameBytes = 255;

}  // namespace

void append_percent(std::string* out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *out += '%';
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0xF];
}

std::string thumbnail_name(const std::string& picture_name) {
  // The extension is the last component's, from its last dot.
  size_t end = picture_name.size();
  std::string flat;
  for (size_t i = 0; i < picture_name.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(picture_name[i]);
    if (is_lead_byte(byte) && i + 1 < picture_name.size()) {
      flat += picture_name[i];
      flat += picture_name[++i];
      continue;
    }
    if (byte == '.') {
      // An offset into the escaped text: for "a/b.bmp" it is 5, after "a%2Fb", not 3.
      end = flat.size();
    } else if (byte == '/' || byte == '\\') {
      // A dot in a folder's name starts no extension.
      end = std::string::npos;
    }
    if (byte == '%' || byte == '/' || byte == '\\') {
      append_percent(&flat, byte);
    } else {
      flat += static_cast<char>(byte);
    }
  }
  if (end != std::string::npos && end < flat.size())
    flat.resize(end);
  const std::string extension = format_info(kThumbnailFormat).extension;
  if (flat.size() + extension.size() > kMaxFileNameBytes) {
    // The hash takes 17 bytes with its tilde, so with ".png" at most 234 bytes of the name remain.
    const std::string hash =
        format_string("~%016llx", static_cast<unsigned long long>(fnv1a_64(picture_name)));
    flat.resize(
        character_boundary_before(flat, kMaxFileNameBytes - extension.size() - hash.size()));
    flat += hash;
  }
  return std::string(kThumbnailFolder) + "/" + flat + extension;
}
