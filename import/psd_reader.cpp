/*
 * Reads an 8-bit RGB Photoshop file from memory into a stack of entries, the pixels of its layers
 * and its merged image. read_psd walks the sections in file order, since the place of each follows
 * from the length of the one before. The layer records come first and their channel data after
 * them in the same order, so read_layers fills the records, and read_tree then decodes the pixels
 * and rebuilds the groups. Both work bottom first; make_entries turns the order round. FileReader
 * holds the error line, the output and the decoded total that these steps share.
 */
#include "import/psd_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "codecs/raster.h"
#include "common/checked.h"
#include "common/code_page.h"
#include "common/file_io.h"
#include "common/text.h"

namespace {

constexpr uint8_t kSignature[4] = {'8', 'B', 'P', 'S'};
constexpr uint16_t kModeRgb = 3;
// A layer's bounds and the canvas's sides beyond this are no painting's (as in stack.xml).
constexpr int64_t kMaxCoordinate = int64_t{1} << 30;
// The format's own limits on the canvas of a .psd.
constexpr uint32_t kMaxPsdSide = 30000;

// Channel ids of a layer record.
constexpr int kChannelAlpha = -1;
constexpr int kChannelMask = -2;
constexpr int kChannelRealMask = -3;

// Layer record flags.
constexpr uint8_t kFlagHidden = 0x02;
// Layer mask flags.
constexpr uint8_t kMaskDisabled = 0x02;

// Section divider types ('lsct').
constexpr uint32_t kOpenFolder = 1;
constexpr uint32_t kClosedFolder = 2;
// The end marker lies below its group's layers, so it is met first when the records are read
// bottom first. The folder record above those layers closes the group and carries its name.
constexpr uint32_t kSectionEnd = 3;

// A bounded big-endian reader over a part of the file; `base` is where the part starts in the
// file, for messages.
class PsdReader {
 public:
  // Holds a view and copies nothing: the file's bytes must outlive this reader and those that sub
  // makes from it.
  PsdReader(std::span<const uint8_t> bytes, size_t base) : bytes_(bytes), base_(base) {}

  // Compares n with what is left instead of adding it to pos_, which could wrap for a large n.
  // Every step forward is checked or clamped, so pos_ stays within the size and the subtraction
  // cannot wrap.
  bool has(uint64_t n) const { return n <= bytes_.size() - pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  size_t offset() const { return base_ + pos_; }

  // Each read yields 0 past the end; callers check has() first.
  uint8_t u8() { return has(1) ? bytes_[pos_++] : 0; }
  uint16_t u16() {
    if (!has(2))
      return 0;
    const uint16_t value = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  uint32_t u32() {
    if (!has(4))
      return 0;
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // run into the sign bit.
    const uint32_t value = uint32_t{bytes_[pos_]} << 24 | uint32_t{bytes_[pos_ + 1]} << 16 |
                           uint32_t{bytes_[pos_ + 2]} << 8 | bytes_[pos_ + 3];
    pos_ += 4;
    return value;
  }
  // The cast reads two's complement: FF FF becomes -1, the id of the alpha channel.
  int16_t s16() { return static_cast<int16_t>(u16()); }
  int32_t s32() { return static_cast<int32_t>(u32()); }
  // The four bytes are kept raw, blanks included, because keys such as "mul " are compared in
  // full; shown_key makes them printable for messages.
  std::string key() {
    if (!has(4))
      return "";
    std::string value(reinterpret_cast<const char*>(bytes_.data() + pos_), 4);
    pos_ += 4;
    return value;
  }
  void skip(uint64_t n) { pos_ += static_cast<size_t>(std::min<uint64_t>(n, remaining())); }
  // The next n bytes as a reader of their own, moved past; callers check has(n) first.
  PsdReader sub(uint64_t n) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(n, remaining()));
    // The part's base is this reader's absolute position, so offset() still counts from the start
    // of the file however deeply parts are nested.
    PsdReader part(bytes_.subspan(pos_, size), base_ + pos_);
    pos_ += size;
    return part;
  }
  std::span<const uint8_t> bytes(size_t n) {
    const size_t size = std::min(n, remaining());
    const std::span<const uint8_t> part = bytes_.subspan(pos_, size);
    pos_ += size;
    return part;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t base_;
  size_t pos_ = 0;
};

// Right and bottom are exclusive: from 10 to 14 is 4 wide. The sides are 64-bit because two signed
// 32-bit numbers from the file can differ by more than an int32_t holds.
struct Rect {
  int64_t top = 0;
  int64_t left = 0;
  int64_t bottom = 0;
  int64_t right = 0;
  int64_t width() const { return right - left; }
  int64_t height() const { return bottom - top; }
};

struct ChannelInfo {
  int id = 0;
  uint32_t length = 0;  // with its two bytes of compression code
};

// Text and smart objects are decoded like plain pixels and differ in the warning they get. An
// adjustment is not decoded and makes no entry, and group_end only marks where a group begins at
// the bottom.
enum class LayerKind { pixels, group_end, group, text, smart_object, adjustment };

// One layer record as the file holds it.
struct Record {
  size_t index = 0;  // from 1, bottom first as the file lists them
  Rect bounds;
  std::vector<ChannelInfo> channels;
  std::string blend;  // the blend mode key
  uint8_t opacity = 255;
  // Multiplied with opacity in make_entries, so a record without an 'iOpa' block keeps its opacity
  // unchanged.
  uint8_t fill = 255;
  bool clipped = false;
  bool hidden = false;
  bool has_mask = false;
  Rect mask;
  // The mask's value outside its rectangle: 255 leaves the alpha there as it is, 0 clears it.
  uint8_t mask_default = 0;
  bool mask_disabled = false;
  bool vector_mask = false;  // a 'vmsk' or 'vsms' block: a path the pixels do not hold
  std::string name;          // UTF-8
  LayerKind kind = LayerKind::pixels;
  std::string kind_key;  // the block that made it text, a smart object or an adjustment
  // The blend key from the group's divider block, which goes before the record's own; empty when
  // the divider holds none.
  std::string group_blend;
};

// A layer or group being put together, bottom first, before it becomes a StackEntry.
struct Node {
  // Points into the records that read_layers filled before the tree is built, so that vector must
  // neither grow nor go while nodes are in use. Null while only the group's end marker has been
  // read.
  const Record* record = nullptr;
  int layer = -1;  // index of its pixels
  std::vector<Node> children;
};

// The code points of Windows-1252's 0x80-0x9F; 0 where it has none.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Outside 0x80-0x9F a Windows-1252 byte equals its Unicode code point, so only that range goes
// through the table: 0x80 becomes U+20AC, and 0x81, which has no character, U+FFFD.
std::string windows1252_to_utf8(std::span<const uint8_t> text) {
  std::string out;
  for (const uint8_t byte : text) {
    char32_t c = byte;
    if (byte >= 0x80 && byte < 0xA0)
      c = kWindows1252High[byte - 0x80] != 0 ? kWindows1252High[byte - 0x80] : U'\uFFFD';
    append_utf8(c, out);
  }
  return out;
}

std::string utf16be_to_utf8(std::span<const uint8_t> text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    char32_t c = static_cast<char32_t>(text[i] << 8 | text[i + 1]);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < text.size()) {
      const char32_t low = static_cast<char32_t>(text[i + 2] << 8 | text[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        // A surrogate pair carries 10 bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra step of i passes the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // After pairs are joined, only a surrogate without its partner is left in this range, and
    // UTF-8 has no form for one.
    if (c >= 0xD800 && c < 0xE000)
      c = U'\uFFFD';
    append_utf8(c, out);
  }
  // The stored count may take in closing zeros, which would otherwise end up inside the names and
  // panel paths of messages.
  while (!out.empty() && out.back() == '\0')
    out.pop_back();
  return out;
}

// A block's key as a message shows it.
std::string shown_key(const std::string& key) {
  std::string shown;
  for (const char c : key)
    shown += c >= 0x20 && c < 0x7F ? c : '?';
  return shown;
}

// The fewest bytes that `rows` rows of `columns` samples take with `compression` (with the
// row lengths PackBits starts with): a channel shorter than this cannot hold its samples, and
// nothing is allocated for it.
uint64_t least_channel_bytes(uint16_t compression, int64_t columns, int64_t rows) {
  // Neither side may be negative, as the cast would make it huge. A channel of 300x10 takes 3000
  // bytes raw; packed it takes at least 80: 20 for the row lengths and, at three runs a row, 10 *
  // 3 * 2 = 60.
  const uint64_t c = static_cast<uint64_t>(columns);
  const uint64_t r = static_cast<uint64_t>(rows);
  if (compression == 0)
    return c * r;
  // Each run of PackBits holds at most 128 samples in 2 bytes.
  return r * 2 + r * ((c + 127) / 128) * 2;
}

// The composite-op name an OpenRaster file gives the blend mode `key` (as the set's warnings
// name them), or "psd:<key>" where it has none.
std::string blend_name(const std::string& key, bool group) {
  static const std::pair<const char*, const char*> kBlends[] = {
      {"norm", "svg:src-over"},    {"mul ", "svg:multiply"},     {"scrn", "svg:screen"},
      {"over", "svg:overlay"},     {"dark", "svg:darken"},       {"lite", "svg:lighten"},
      {"div ", "svg:color-dodge"}, {"idiv", "svg:color-burn"},   {"hLit", "svg:hard-light"},
      {"sLit", "svg:soft-light"},  {"diff", "svg:difference"},   {"smud", "svg:exclusion"},
      {"hue ", "svg:hue"},         {"sat ", "svg:saturation"},   {"colr", "svg:color"},
      {"lum ", "svg:luminosity"},  {"lddg", "svg:plus"},         {"diss", "psd:dissolve"},
      {"lbrn", "psd:linear-burn"}, {"dkCl", "psd:darker-color"}, {"lgCl", "psd:lighter-color"},
      {"vLit", "psd:vivid-light"}, {"lLit", "psd:linear-light"}, {"pLit", "psd:pin-light"},
      {"hMix", "psd:hard-mix"},    {"fsub", "psd:subtract"},     {"fdiv", "psd:divide"},
  };
  // A group that passes its layers through draws them as normal layers would, which is how
  // the set draws a group flattened into one layer while its layers are normal.
  if (group && key == "pass")
    return "svg:src-over";
  for (const auto& [psd, ora] : kBlends)
    if (key == psd)
      return ora;
  return "psd:" + shown_key(key);
}

// Fill layers are listed with the adjustments: neither is decoded, and make_entries leaves both
// out with a warning. "hue " is a blend mode key as well, but that one is read from the record
// itself and this one from a tagged block, so they do not mix.
bool is_adjustment_key(const std::string& key) {
  static const char* const kKeys[] = {"SoCo", "GdFl", "PtFl", "brit", "levl", "curv", "expA",
                                      "vibA", "hue ", "hue2", "blnc", "blwh", "phfl", "mixr",
                                      "clrL", "nvrt", "post", "thrs", "grdm", "selc"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; });
}

// The state of one reading. Faults go through fail or fail_record, which return false so that a
// method can return their result directly; the first one stops the reading, so error holds a
// single line.
struct FileReader {
  const std::string& path;
  std::string* error;
  PsdPainting* psd;
  int64_t width = 0;
  int64_t height = 0;
  uint64_t decoded = 0;  // the pixels of every layer so far, in bytes

  bool fail(const std::string& what) {
    *error = path + ": " + what;
    return false;
  }

  bool fail_record(const Record& record, const std::string& what) {
    // The name is read late in the record, in read_extra, so a fault before that can be told by
    // number only.
    if (record.name.empty())
      return fail(format_string("layer record %zu: %s", record.index, what.c_str()));
    return fail(format_string("layer \"%s\" (layer record %zu): %s",
                              utf8_to_narrow(record.name, '?').c_str(), record.index,
                              what.c_str()));
  }

  bool read_header(PsdReader* in, uint16_t* channels) {
    // The header's 26 bytes are signature 4, version 2, skipped 6, channels 2, height 4, width 4,
    // depth 2 and mode 2. This one test covers every read in the method, none of which reports a
    // short file itself.
    if (!in->has(26))
      return fail("the file ends inside its header: not a Photoshop file");
    if (in->key() != std::string(reinterpret_cast<const char*>(kSignature), 4))
      return fail("no 8BPS signature: not a Photoshop file");
    const uint16_t version = in->u16();
    if (version == 2)
      return fail("a large document (.psb), which this program does not read; save it as .psd");
    if (version != 1)
      return fail(format_string("version %u: not a Photoshop file this program reads", version));
    in->skip(6);
    *channels = in->u16();
    height = in->u32();
    width = in->u32();
    const uint16_t depth = in->u16();
    const uint16_t mode = in->u16();
    static const char* const kModes[] = {"bitmap", "grayscale", "indexed",      "RGB",     "CMYK",
                                         "mode 5", "mode 6",    "multichannel", "duotone", "Lab"};
    if (mode != kModeRgb)
      return fail(format_string("colour mode %s (%u); this program reads RGB only",
                                mode < std::size(kModes) ? kModes[mode] : "unknown", mode));
    if (depth != 8)
      return fail(format_string("%u bits per channel; this program reads 8 only", depth));
    if (*channels < 3 || *channels > kMaxPsdChannels)
      return fail(format_string("%u channels in the header: RGB needs 3 to %u", *channels,
                                kMaxPsdChannels));
    if (width < 1 || height < 1 || width > kMaxPsdSide || height > kMaxPsdSide)
      return fail(format_string("the canvas is %lldx%lld: a .psd is 1 to %u pixels a side",
                                static_cast<long long>(width), static_cast<long long>(height),
                                kMaxPsdSide));
    uint32_t stride = 0;
    uint32_t size = 0;
    // Sides within the format's limit can still come to 3.6 billion bytes (30000 * 30000 * 4), so
    // the canvas as a whole is tested too.
    if (!plan_raster(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 4, &stride,
                     &size))
      return fail(format_string("the canvas is %lldx%lld, too large for this program",
                                static_cast<long long>(width), static_cast<long long>(height)));
    psd->stack.width = width;
    psd->stack.height = height;
    return true;
  }

  // A section that starts with its length: the reader over it, `in` moved past it.
  bool section(PsdReader* in, const char* what, PsdReader* part) {
    if (!in->has(4))
      return fail(format_string("the file ends before the %s", what));
    const uint32_t length = in->u32();
    if (!in->has(length))
      return fail(format_string("the %s (at byte %zu) is %u bytes, past the end of the file", what,
                                in->offset() - 4, length));
    *part = in->sub(length);
    return true;
  }

  // Checks nothing itself: the caller must have made sure of 16 bytes before, and must call
  // check_bounds before it uses the sides in arithmetic.
  bool read_rect(PsdReader* in, Rect* rect) {
    rect->top = in->s32();
    rect->left = in->s32();
    rect->bottom = in->s32();
    rect->right = in->s32();
    return true;
  }

  // Equal sides pass, since a layer without pixels is allowed. Once the order of the sides is
  // known, a lower limit on top and left and an upper one on bottom and right hold all four. Width
  // and height are then at most 2^31, which keeps their product within 64 bits.
  bool check_bounds(const Record& record, const Rect& rect, const char* what) {
    if (rect.bottom < rect.top || rect.right < rect.left)
      return fail_record(
          record,
          format_string("its %s run from %lld,%lld to %lld,%lld: its "
                        "width or height is negative",
                        what, static_cast<long long>(rect.left), static_cast<long long>(rect.top),
                        static_cast<long long>(rect.right), static_cast<long long>(rect.bottom)));
    if (rect.top < -kMaxCoordinate || rect.left < -kMaxCoordinate || rect.bottom > kMaxCoordinate ||
        rect.right > kMaxCoordinate)
      return fail_record(record, format_string("its %s lie too far from the canvas", what));
    return true;
  }

  // The extra data of a record: its mask, blending ranges, name and tagged blocks.
  bool read_extra(PsdReader* in, Record* record) {
    if (!in->has(4))
      return fail_record(*record, "the record ends before its mask data");
    const uint32_t mask_length = in->u32();
    if (!in->has(mask_length))
      return fail_record(*record, "its mask data runs past the record");
    PsdReader mask = in->sub(mask_length);
    // The 18 bytes are the rectangle (16), the default colour and the flags. Shorter mask data,
    // such as a length of 0, leaves has_mask false; bytes past the 18 are ignored, because sub has
    // already moved the record's reader beyond them.
    if (mask_length >= 18) {
      read_rect(&mask, &record->mask);
      record->mask_default = mask.u8();
      record->mask_disabled = (mask.u8() & kMaskDisabled) != 0;
      record->has_mask = true;
      if (!check_bounds(*record, record->mask, "mask bounds"))
        return false;
    }
    if (!in->has(4))
      return fail_record(*record, "the record ends before its blending ranges");
    const uint32_t ranges = in->u32();
    if (!in->has(ranges))
      return fail_record(*record, "its blending ranges run past the record");
    in->skip(ranges);
    if (!in->has(1))
      return fail_record(*record, "the record ends before its name");
    const uint8_t name_length = in->u8();
    // The name with its length byte takes a multiple of 4 bytes.
    const uint64_t padded = (uint64_t{name_length} + 1 + 3) / 4 * 4 - 1;
    // The length byte is already read, hence the - 1 above: a name of 5 bytes gives 9 / 4 * 4 - 1
    // = 7, the name and 2 bytes of padding. An empty name is still followed by 3.
    if (!in->has(padded))
      return fail_record(*record, "its name runs past the record");
    record->name = windows1252_to_utf8(in->bytes(name_length));
    in->skip(padded - name_length);
    // A tagged block takes at least 12 bytes, for signature, key and length; a shorter rest is
    // ignored.
    while (in->remaining() >= 12) {
      const std::string signature = in->key();
      if (signature != "8BIM" && signature != "8B64")
        break;  // not a tagged block: the rest of the record is skipped
      const std::string key = in->key();
      const uint32_t length = in->u32();
      if (!in->has(length))
        return fail_record(
            *record, format_string("its '%s' block runs past the record", shown_key(key).c_str()));
      // A reader of its own keeps read_block inside the block, and what it leaves unread does not
      // shift the next one.
      PsdReader block = in->sub(length);
      if (!read_block(key, &block, record))
        return false;
    }
    return true;
  }

  // One tagged block of a record, the key `key` read.
  bool read_block(const std::string& key, PsdReader* block_reader, Record* record) {
    // A divider sets the kind whatever it was, while the last branch acts only as long as the kind
    // is still pixels. A folder therefore stays a group whichever of its blocks comes first, and
    // of several text, smart object or adjustment blocks the first one counts.
    PsdReader& block = *block_reader;
    if (key == "luni" && block.has(4)) {
      const uint32_t count = block.u32();
      uint64_t bytes = 0;
      if (!checked_mul<uint64_t>(count, 2, &bytes) || !block.has(bytes))
        return fail_record(*record, "its Unicode name runs past its block");
      record->name = utf16be_to_utf8(block.bytes(static_cast<size_t>(bytes)));
    } else if ((key == "lsct" || key == "lsdk") && block.has(4)) {
      const uint32_t type = block.u32();
      if (type == kOpenFolder || type == kClosedFolder)
        record->kind = LayerKind::group;
      else if (type == kSectionEnd)
        record->kind = LayerKind::group_end;
      // Signature and blend key are optional: a divider that holds just its 4-byte type leaves
      // group_blend empty.
      if (block.has(8) && block.key() == "8BIM")
        record->group_blend = block.key();
    } else if (key == "vmsk" || key == "vsms") {
      record->vector_mask = true;
    } else if (key == "iOpa" && block.has(1)) {
      record->fill = block.u8();
    } else if (record->kind == LayerKind::pixels) {
      if (key == "TySh" || key == "tySh")
        record->kind = LayerKind::text;
      else if (key == "SoLd" || key == "SoLE" || key == "PlLd" || key == "plLd")
        record->kind = LayerKind::smart_object;
      else if (is_adjustment_key(key))
        record->kind = LayerKind::adjustment;
      if (record->kind != LayerKind::pixels)
        record->kind_key = key;
    }
    return true;
  }

  bool read_record(PsdReader* in, Record* record) {
    if (!in->has(18))
      return fail_record(*record, "the layer section ends inside the record");
    read_rect(in, &record->bounds);
    const uint16_t count = in->u16();
    if (count > kMaxPsdChannels)
      return fail_record(*record, format_string("%u channels, more than the %u a layer may have",
                                                count, kMaxPsdChannels));
    // Each channel takes 6 bytes, an id and a length. The 16 after them are the blend signature
    // and key, four single bytes and the length of the extra data, so 4 channels need 40 bytes
    // here.
    if (!in->has(uint64_t{count} * 6 + 16))
      return fail_record(*record, "the layer section ends inside the record");
    for (uint16_t i = 0; i < count; ++i) {
      ChannelInfo channel;
      channel.id = in->s16();
      channel.length = in->u32();
      // With one id listed twice, the later samples would overwrite the earlier ones in
      // read_channels.
      for (const ChannelInfo& other : record->channels)
        if (other.id == channel.id)
          return fail_record(*record, format_string("channel %d is listed twice", channel.id));
      record->channels.push_back(channel);
    }
    if (in->key() != "8BIM")
      return fail_record(*record, "no 8BIM signature before its blend mode");
    record->blend = in->key();
    record->opacity = in->u8();
    record->clipped = in->u8() != 0;
    record->hidden = (in->u8() & kFlagHidden) != 0;
    in->skip(1);
    const uint32_t extra = in->u32();
    if (!in->has(extra))
      return fail_record(*record, format_string("its extra data (%u bytes) runs past the layer "
                                                "section",
                                                extra));
    PsdReader extra_data = in->sub(extra);
    if (!read_extra(&extra_data, record))
      return false;
    // Tested last, although the bounds are read first, so that the message can give the layer's
    // name from the extra data.
    return check_bounds(*record, record->bounds, "bounds");
  }

  // One channel's samples, `rows` rows of `columns`, raw or PackBits; `in` holds exactly its
  // data after the compression code.
  bool decode_channel(const Record& record, const ChannelInfo& channel, PsdReader* in,
                      int64_t columns, int64_t rows, std::vector<uint8_t>* samples) {
    // The compression code is read here, so the reader must stand at its two bytes, and the caller
    // must have checked that the channel has them.
    const uint16_t compression = in->u16();
    uint64_t size = 0;
    if (!checked_mul<uint64_t>(static_cast<uint64_t>(columns), static_cast<uint64_t>(rows), &size))
      return fail_record(record, "its channels are too large for this program");
    if (compression == 0) {
      if (!in->has(size))
        return fail_record(record, format_string("channel %d holds fewer samples than its "
                                                 "bounds",
                                                 channel.id));
      const std::span<const uint8_t> raw = in->bytes(static_cast<size_t>(size));
      samples->assign(raw.begin(), raw.end());
      return true;
    }
    if (compression == 2 || compression == 3)
      return fail_record(record, format_string("channel %d is ZIP-compressed, which this program "
                                               "does not read; save the file with RLE "
                                               "(PackBits) compression",
                                               channel.id));
    if (compression != 1)
      return fail_record(record, format_string("channel %d has compression %u, which is none of "
                                               "the format's",
                                               channel.id, compression));
    if (in->remaining() < least_channel_bytes(compression, columns, rows))
      return fail_record(record, format_string("channel %d is too short for its %lldx%lld "
                                               "samples",
                                               channel.id, static_cast<long long>(columns),
                                               static_cast<long long>(rows)));
    return unpack_rows(in, columns, rows, 1, 1, samples, [&](const std::string& what) {
      return fail_record(record, format_string("channel %d: %s", channel.id, what.c_str()));
    });
  }

  // PackBits rows: first a count of packed bytes for each of `planes` x `rows` rows, then the
  // rows; each unpacks to exactly `columns` samples, appended plane after plane. Only the first
  // `kept` planes are unpacked; the rows of the others are skipped by their lengths.
  template <typename Fail>
  bool unpack_rows(PsdReader* in, int64_t columns, int64_t rows, int64_t planes, int64_t kept,
                   std::vector<uint8_t>* samples, Fail fail_with) {
    uint64_t lines = 0;
    uint64_t size = 0;
    if (!checked_mul<uint64_t>(static_cast<uint64_t>(rows), static_cast<uint64_t>(planes),
                               &lines) ||
        !in->has(lines * 2))
      return fail_with("its row lengths run past its data");
    // In a merged image of 5 channels and 100 rows with 4 kept, lines is 500 and kept_lines 400.
    // The lengths of all 500 rows come before the first row, so they are read whatever is kept.
    // With kept no larger than planes, this product cannot overflow once lines has passed.
    const uint64_t kept_lines = static_cast<uint64_t>(rows) * static_cast<uint64_t>(kept);
    if (!checked_mul<uint64_t>(kept_lines, static_cast<uint64_t>(columns), &size))
      return fail_with("it is too large for this program");
    std::vector<uint16_t> counts(static_cast<size_t>(lines));
    uint64_t packed = 0;
    for (uint16_t& count : counts) {
      count = in->u16();
      packed += count;
    }
    // Each run of PackBits holds at most 128 samples in 2 bytes: fewer bytes cannot unpack to
    // the rows, and nothing is allocated for them.
    uint64_t least = 0;
    // Only the total is tested here, skipped planes included; a single row that is too short is
    // found when it is unpacked.
    if (!checked_mul<uint64_t>(lines, (static_cast<uint64_t>(columns) + 127) / 128 * 2, &least) ||
        packed < least)
      return fail_with("its rows are too short for its width");
    if (!in->has(packed))
      return fail_with("its rows run past its data");
    samples->assign(static_cast<size_t>(size), 0);
    size_t at = 0;
    for (uint64_t line = 0; line < lines; ++line) {
      if (!in->has(counts[line]))
        return fail_with(format_string("row %llu runs past its data",
                                       static_cast<unsigned long long>(line % rows)));
      PsdReader row = in->sub(counts[line]);
      // sub has already moved past the row, so a plane that is not kept costs no unpacking and
      // leaves samples alone.
      if (line >= kept_lines)
        continue;
      const size_t row_end = at + static_cast<size_t>(columns);
      while (row.remaining() > 0) {
        // A header of 02 copies the next 3 bytes, FD (-3) repeats the next byte 1 + 3 = 4 times,
        // and 80 (-128) does nothing.
        const int8_t header = static_cast<int8_t>(row.u8());
        if (header == -128)
          continue;
        if (header >= 0) {
          const size_t run = static_cast<size_t>(header) + 1;
          // The run is held against both the packed row and the room left in the unpacked one, so
          // it can neither take bytes of the next row nor write past its own samples.
          if (!row.has(run) || run > row_end - at)
            return fail_with(format_string("row %llu does not unpack to its width",
                                           static_cast<unsigned long long>(line % rows)));
          const std::span<const uint8_t> literal = row.bytes(run);
          std::copy(literal.begin(), literal.end(), samples->begin() + static_cast<long>(at));
          at += run;
        } else {
          const size_t run = static_cast<size_t>(1 - header);
          if (!row.has(1) || run > row_end - at)
            return fail_with(format_string("row %llu does not unpack to its width",
                                           static_cast<unsigned long long>(line % rows)));
          std::fill_n(samples->begin() + static_cast<long>(at), run, row.u8());
          at += run;
        }
      }
      // A row that comes out short is a fault as well: at runs on from row to row, so every later
      // sample would be shifted.
      if (at != row_end)
        return fail_with(format_string("row %llu does not unpack to its width",
                                       static_cast<unsigned long long>(line % rows)));
    }
    return true;
  }

  // The pixels of a layer record from its channels in `in`, its mask applied into the alpha.
  bool read_pixels(const Record& record, PsdReader* in, LayerPixels* pixels,
                   std::vector<std::string>* warnings) {
    const int64_t columns = record.bounds.width();
    const int64_t rows = record.bounds.height();
    // Groups, markers, adjustments and empty layers have channel data too. read_channels still
    // runs for them with decode false, only to step over it; without that the next record would
    // read from the wrong place.
    bool decode = record.kind != LayerKind::group && record.kind != LayerKind::group_end &&
                  record.kind != LayerKind::adjustment && columns > 0 && rows > 0;
    // check_channels takes its reader by value, so looking ahead through the channels does not
    // move in. It must come before allocate, which reserves memory from the bounds alone.
    if (decode && (!check_channels(record, *in) || !allocate(record, pixels)))
      return false;
    if (decode && record.vector_mask)
      warnings->push_back("its vector mask is not applied: the layer is kept without it");
    return read_channels(record, in, decode, pixels, warnings);
  }

  // Every channel the layer uses holds at least what its samples need, checked before anything
  // is allocated for them.
  bool check_channels(const Record& record, PsdReader look) {
    const int64_t columns = record.bounds.width();
    const int64_t rows = record.bounds.height();
    {
      for (const int colour : {0, 1, 2})
        if (std::none_of(record.channels.begin(), record.channels.end(),
                         [&](const ChannelInfo& channel) { return channel.id == colour; }))
          return fail_record(record,
                             format_string("it has no channel %d of the three of RGB", colour));
      for (const ChannelInfo& channel : record.channels) {
        if (channel.length < 2 || !look.has(channel.length))
          break;  // told below
        PsdReader data = look.sub(channel.length);
        const uint16_t compression = data.u16();
        // Mask samples cover the mask's own rectangle, so the layer's size says nothing about
        // their length. A compression above 1 is left for decode_channel, which words that
        // message.
        if (channel.id < kChannelAlpha || channel.id > 2 || compression > 1)
          continue;
        if (data.remaining() < least_channel_bytes(compression, columns, rows))
          return fail_record(
              record, format_string("channel %d is %u bytes, too few for its "
                                    "%lldx%lld samples",
                                    channel.id, channel.length, static_cast<long long>(columns),
                                    static_cast<long long>(rows)));
      }
    }
    return true;
  }

  // The layer's pixels, opaque black, within the decoded-picture limit and the file's budget.
  bool allocate(const Record& record, LayerPixels* pixels) {
    const int64_t columns = record.bounds.width();
    const int64_t rows = record.bounds.height();
    {
      uint32_t stride = 0;
      uint32_t size = 0;
      uint64_t total = 0;
      if (columns > UINT32_MAX || rows > UINT32_MAX ||
          !plan_raster(static_cast<uint32_t>(columns), static_cast<uint32_t>(rows), 4, &stride,
                       &size))
        return fail_record(
            record, format_string("%lldx%lld pixels, too large for this program",
                                  static_cast<long long>(columns), static_cast<long long>(rows)));
      // Every layer counts four bytes a pixel towards one total, so 1000x500 adds 2,000,000. The
      // total is tested before the memory is taken and is not lowered again, since the decoded
      // layers stay in the result.
      if (!checked_add<uint64_t>(
              decoded, static_cast<uint64_t>(columns) * static_cast<uint64_t>(rows) * 4, &total) ||
          total > kMaxPsdDecodedBytes)
        return fail_record(record,
                           format_string("the layers together take more than the %llu bytes "
                                         "this program decodes from one file",
                                         static_cast<unsigned long long>(kMaxPsdDecodedBytes)));
      decoded = total;
      pixels->x = record.bounds.left;
      pixels->y = record.bounds.top;
      pixels->width = static_cast<uint32_t>(columns);
      pixels->height = static_cast<uint32_t>(rows);
      pixels->rgba.assign(static_cast<size_t>(columns * rows * 4), 0);
      for (size_t i = 3; i < pixels->rgba.size(); i += 4)
        pixels->rgba[i] = 255;  // a layer without a transparency channel is opaque
    }
    return true;
  }

  // The channels of the record in `in`, decoded into `pixels` where `decode` says, and its mask
  // applied into the alpha.
  bool read_channels(const Record& record, PsdReader* in, bool decode, LayerPixels* pixels,
                     std::vector<std::string>* warnings) {
    const int64_t columns = record.bounds.width();
    const int64_t rows = record.bounds.height();
    std::vector<uint8_t> mask;
    bool apply_mask = false;
    for (const ChannelInfo& channel : record.channels) {
      if (channel.length < 2)
        return fail_record(record, format_string("channel %d is %u bytes, shorter than its "
                                                 "compression code",
                                                 channel.id, channel.length));
      if (!in->has(channel.length))
        return fail_record(record,
                           format_string("channel %d runs past the layer section", channel.id));
      PsdReader data = in->sub(channel.length);
      if (!decode)
        continue;
      if (channel.id == kChannelMask && record.has_mask) {
        // A disabled or empty mask leaves the alpha as it is; not even its default colour is
        // applied.
        if (record.mask_disabled || record.mask.width() == 0 || record.mask.height() == 0)
          continue;
        uint32_t stride = 0;
        uint32_t size = 0;
        if (record.mask.width() > UINT32_MAX || record.mask.height() > UINT32_MAX ||
            !plan_raster(static_cast<uint32_t>(record.mask.width()),
                         static_cast<uint32_t>(record.mask.height()), 1, &stride, &size))
          return fail_record(record, "its mask is too large for this program");
        if (!decode_channel(record, channel, &data, record.mask.width(), record.mask.height(),
                            &mask))
          return false;
        // Only noted here and multiplied in after the loop: the alpha channel's samples overwrite
        // the alpha bytes, so a mask applied at once would be lost if that channel came later in
        // the list.
        apply_mask = true;
        continue;
      }
      if (channel.id == kChannelRealMask) {
        warnings->push_back(format_string("a second mask (from a vector mask) is not applied"));
        continue;
      }
      if (channel.id < kChannelAlpha || channel.id > 2)
        continue;  // a channel the layer's colours do not use
      std::vector<uint8_t> samples;
      if (!decode_channel(record, channel, &data, columns, rows, &samples))
        return false;
      // Channels come as separate planes and are woven into RGBA: ids 0 to 2 are the byte within
      // the pixel, and -1 goes to byte 3. Sample 7 of channel 1 lands at 7 * 4 + 1 = 29.
      const size_t offset = channel.id == kChannelAlpha ? 3 : static_cast<size_t>(channel.id);
      for (size_t i = 0; i < samples.size(); ++i)
        pixels->rgba[i * 4 + offset] = samples[i];
    }
    if (apply_mask)
      multiply_mask(record, mask, pixels);
    return true;
  }

  // Inside the mask's bounds its samples, elsewhere its default colour, scale the alpha, rounded
  // to nearest.
  static void multiply_mask(const Record& record, const std::vector<uint8_t>& mask,
                            LayerPixels* pixels) {
    const int64_t columns = record.bounds.width();
    const int64_t rows = record.bounds.height();
    {
      for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < columns; ++x) {
          // Both rectangles are in canvas coordinates, so the difference of their corners leads
          // from one to the other: column 5 of a layer at left 100 is column 15 of a mask at left
          // 90.
          const int64_t mx = record.bounds.left + x - record.mask.left;
          const int64_t my = record.bounds.top + y - record.mask.top;
          const bool inside =
              mx >= 0 && my >= 0 && mx < record.mask.width() && my < record.mask.height();
          const unsigned m = inside ? mask[static_cast<size_t>(my * record.mask.width() + mx)]
                                    : record.mask_default;
          uint8_t& alpha = pixels->rgba[static_cast<size_t>((y * columns + x) * 4 + 3)];
          // Adding 127 before the division rounds to nearest: alpha 200 with mask 127 gives 25527
          // / 255 = 100, where plain division would give 99. A mask of 255 returns the alpha
          // unchanged.
          alpha = static_cast<uint8_t>((alpha * m + 127) / 255);
        }
    }
  }

  // The merged image data, the rest of the file.
  bool read_merged(PsdReader* in, uint16_t channels) {
    if (in->remaining() == 0) {
      psd->stack.notes.push_back(path + ": note: the file holds no merged image");
      return true;
    }
    if (!in->has(2))
      return fail("the merged image ends inside its compression code");
    const uint16_t compression = in->u16();
    const uint64_t plane = static_cast<uint64_t>(width * height);
    // The fourth channel is taken as alpha and further ones are left out, but the file must still
    // hold them all: the planes follow one another, and both branches below test or read the
    // lengths of every one.
    const uint16_t used = std::min<uint16_t>(channels, 4);
    std::vector<uint8_t> samples;
    if (compression == 0) {
      if (!in->has(plane * channels))
        return fail("the merged image holds fewer samples than the canvas");
      const std::span<const uint8_t> raw = in->bytes(static_cast<size_t>(plane * used));
      samples.assign(raw.begin(), raw.end());
    } else if (compression == 1) {
      if (!unpack_rows(in, width, height, channels, used, &samples,
                       [&](const std::string& what) { return fail("the merged image: " + what); }))
        return false;
    } else {
      return fail(
          format_string("the merged image has compression %u, which this program "
                        "does not read",
                        compression));
    }
    LayerPixels& merged = psd->merged;
    merged.width = static_cast<uint32_t>(width);
    merged.height = static_cast<uint32_t>(height);
    // Filled with 255 so that a file with three channels comes out opaque; the loop overwrites
    // only the channels there are.
    merged.rgba.assign(static_cast<size_t>(plane * 4), 255);
    for (uint16_t c = 0; c < used; ++c)
      for (uint64_t i = 0; i < plane; ++i)
        merged.rgba[static_cast<size_t>(i * 4 + c)] = samples[static_cast<size_t>(c * plane + i)];
    psd->has_merged = true;
    return true;
  }

  std::string where(const StackEntry& entry) const {
    // Gives the same text as layer_where does for such an entry, so messages from reading and from
    // making a layer name it alike.
    return format_string("%s: %s \"%s\" (layer record %ld)", path.c_str(),
                         entry.group ? "group" : "layer",
                         utf8_to_narrow(entry.panel_path, '?').c_str(), entry.line);
  }

  // The entries of `nodes` (bottom first) top first, with their panel paths; what is left out
  // or kept otherwise is told.
  void make_entries(std::vector<Node>& nodes, const std::string& parent,
                    std::vector<StackEntry>* entries,
                    const std::vector<std::vector<std::string>>& layer_warnings) {
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
      const Record& record = *node->record;
      StackEntry entry;
      entry.group = record.kind == LayerKind::group;
      entry.name = record.name;
      entry.panel_path = parent.empty() ? record.name : parent + " / " + record.name;
      entry.line = static_cast<long>(record.index);
      entry.place = "layer record";
      entry.visible = !record.hidden;
      // Both are bytes in the file and multiply as fractions: opacity 128 with fill 255 gives
      // about 0.502, and 128 with 128 about 0.252.
      entry.opacity = record.opacity / 255.0 * (record.fill / 255.0);
      entry.composite_op =
          blend_name(entry.group && !record.group_blend.empty() ? record.group_blend : record.blend,
                     entry.group);
      // A clipped layer shows only where there is something beneath it, which is what src-atop
      // stands for. It replaces the layer's own blend mode, which the entry then no longer tells.
      if (record.clipped)
        entry.composite_op = "svg:src-atop";
      if (!entry.group) {
        entry.x = record.bounds.left;
        entry.y = record.bounds.top;
        entry.src = format_string("#%d", node->layer);
      }
      const char* kind = record.kind == LayerKind::text           ? "a text layer"
                         : record.kind == LayerKind::smart_object ? "a smart object"
                         : record.kind == LayerKind::adjustment   ? "an adjustment or fill layer"
                                                                  : nullptr;
      if (kind != nullptr) {
        // Text and smart objects are kept if their bounds hold any pixels. A record that is left
        // out makes no entry, but its slot in psd->layers remains, so the indexes in the other
        // entries' src stay right.
        const bool pixels = record.kind != LayerKind::adjustment && record.bounds.width() > 0 &&
                            record.bounds.height() > 0;
        psd->stack.warnings.push_back(
            where(entry) +
            format_string(": warning: %s ('%s'); %s", kind, record.kind_key.c_str(),
                          pixels ? "kept as the pixels the file holds for it" : "left out"));
        if (!pixels)
          continue;
      }
      if (node->layer >= 0)
        for (const std::string& warning : layer_warnings[static_cast<size_t>(node->layer)])
          psd->stack.warnings.push_back(where(entry) + ": warning: " + warning);
      // The children are filled in before the entry is moved into the list. The recursion goes no
      // deeper than the nesting that read_tree lets through.
      if (entry.group)
        make_entries(node->children, entry.panel_path, &entry.children, layer_warnings);
      entries->push_back(std::move(entry));
    }
  }

  bool read_layers(PsdReader* section) {
    PsdReader info(std::span<const uint8_t>{}, 0);
    if (!this->section(section, "layer info", &info))
      return false;
    if (info.remaining() == 0)
      return fail("the file holds no layers");
    if (!info.has(2))
      return fail("the layer info ends before its layer count");
    const int16_t signed_count = info.s16();
    // The sign of the count carries a separate meaning in the format, so only its size is used: -5
    // means five records. The negation is done in int, where even -32768 has a positive
    // counterpart.
    const size_t count = static_cast<size_t>(signed_count < 0 ? -signed_count : signed_count);
    if (count == 0)
      return fail("the file holds no layers");
    if (count > kMaxStackEntries)
      return fail(format_string("%zu layer records, more than the %zu this program reads", count,
                                kMaxStackEntries));
    std::vector<Record> records(count);
    for (size_t i = 0; i < count; ++i) {
      records[i].index = i + 1;
      if (!read_record(&info, &records[i]))
        return false;
    }
    return read_tree(records, &info);
  }

  // The channels follow in the order of the records, each within the layer info; the groups
  // are put together from the records, bottom first.
  bool read_tree(const std::vector<Record>& records, PsdReader* info_reader) {
    PsdReader& info = *info_reader;
    std::vector<Node> root;
    std::vector<Node> open;  // groups whose end marker is read and whose record is not yet
    std::vector<std::vector<std::string>> layer_warnings;
    // With the records end marker, A, B, group G and C, the marker opens a nameless node, A and B
    // become its children, G names it and moves it into the root, and C joins the root above it.
    for (const Record& record : records) {
      LayerPixels pixels;
      std::vector<std::string> warnings;
      if (!read_pixels(record, &info, &pixels, &warnings))
        return false;
      // This reference may dangle once open grows or shrinks, so the marker and group branches do
      // not use it; the group branch looks its parent up again after the pop.
      std::vector<Node>& siblings = open.empty() ? root : open.back().children;
      if (record.kind == LayerKind::group_end) {
        if (open.size() >= static_cast<size_t>(kMaxStackDepth))
          return fail_record(record,
                             format_string("groups nested more than %d deep", kMaxStackDepth));
        open.emplace_back();
        continue;
      }
      if (record.kind == LayerKind::group) {
        if (open.empty())
          return fail_record(record, "a group with no end marker below its layers");
        // Moved out and popped first, so that open.back() is then the enclosing group and no
        // longer this one.
        Node group = std::move(open.back());
        open.pop_back();
        group.record = &record;
        (open.empty() ? root : open.back().children).push_back(std::move(group));
        continue;
      }
      Node node;
      node.record = &record;
      // The index is taken before the push. psd->layers and layer_warnings grow together, one slot
      // for each record that is neither group nor marker, so this number serves for both.
      node.layer = static_cast<int>(psd->layers.size());
      psd->layers.push_back(std::move(pixels));
      layer_warnings.push_back(std::move(warnings));
      siblings.push_back(std::move(node));
    }
    if (!open.empty())
      return fail(
          format_string("%zu group%s never closed: an end marker has no group record "
                        "above its layers",
                        open.size(), open.size() == 1 ? " is" : "s are"));
    make_entries(root, "", &psd->stack.children, layer_warnings);
    return true;
  }
};

}  // namespace

bool is_psd(std::span<const uint8_t> bytes) {
  // Looks at the signature alone, so a large document passes as well; read_header then refuses it
  // by its version with a message of its own.
  return bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, kSignature);
}

bool file_is_psd(const std::string& path) {
  UniqueFd fd(open_path(path, O_RDONLY));
  uint8_t start[4];
  // A file that cannot be opened or is shorter than four bytes counts as no Photoshop file,
  // without an error line; read_painting then tries it as an archive.
  return fd.valid() && read_fully(fd.get(), start, sizeof start) == sizeof start && is_psd(start);
}

bool read_psd(const std::string& path, std::span<const uint8_t> bytes, PsdPainting* psd,
              std::string* error) {
  *psd = PsdPainting{};
  FileReader reader{path, error, psd};
  PsdReader in(bytes, 0);
  uint16_t channels = 0;
  PsdReader colour_modes(std::span<const uint8_t>{}, 0);
  PsdReader resources(std::span<const uint8_t>{}, 0);
  PsdReader layers(std::span<const uint8_t>{}, 0);
  // The order of this chain is the order of the file. Each section call moves in past its part,
  // colour modes and resources unread, so that read_merged finds in standing just behind the layer
  // section. The first false skips the rest.
  return reader.read_header(&in, &channels) &&
         reader.section(&in, "colour mode data", &colour_modes) &&
         reader.section(&in, "image resources", &resources) &&
         reader.section(&in, "layer and mask section", &layers) && reader.read_layers(&layers) &&
         reader.read_merged(&in, channels);
}

bool read_psd_file(const std::string& path, PsdPainting* psd, std::string* error) {
  UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) {
    *error = format_string("Could not open %s (%s)", path.c_str(), error_text(errno));
    return false;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = format_string("%s: not a regular file", path.c_str());
    return false;
  }
  // Tested before the buffer below takes its size from the file.
  if (static_cast<uint64_t>(info.st_size) > kMaxPsdFileBytes) {
    *error = format_string("%s: %lld bytes, more than the %llu this program reads", path.c_str(),
                           static_cast<long long>(info.st_size),
                           static_cast<unsigned long long>(kMaxPsdFileBytes));
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  const ssize_t got = read_fully(fd.get(), bytes.data(), bytes.size());
  // errno explains only a negative result; a short count means that the file ended before the size
  // fstat gave.
  if (got < 0 || static_cast<size_t>(got) != bytes.size()) {
    *error = format_string("Could not read %s (%s)", path.c_str(),
                           got < 0 ? error_text(errno) : "the file changed while it was read");
    return false;
  }
  return read_psd(path, bytes, psd, error);
}
