#include "codecs/png_deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// ISA-L takes at most 2^32 - 1 bytes per call; it is fed in pieces of this size.
constexpr size_t kPieceBytes = size_t{1} << 30;
// The 5 bytes that head a stored block: its type (and whether it is the last), its length and
// the length's complement.
constexpr size_t kStoredHeadBytes = 5;
// Beyond the data in stored blocks: the zlib header and checksum, the 5 bytes that head each
// stored block of up to 64 KiB - 1, the heads of the stored lead (one per piece at most), an
// empty stored block of a flush, and a Huffman block's header and end before ISA-L falls back
// to storing.
constexpr size_t kBoundSlack =
    2 + 4 + kStoredHeadBytes * (1 + IsalDeflate::kLeadBytes) + ISAL_DEF_MAX_HDR_SIZE + 64;
constexpr size_t kStoredBlockBytes = 65535;
// The zlib header of a stream of deflate data with a 32 KiB window and no dictionary.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};

// The level buffer ISA-L asks for at each level.
size_t level_buffer_bytes(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return ISAL_DEF_LVL0_DEFAULT;
  }
}

// Appends `value` most significant byte first, as zlib's checksum goes.
void append_be32(uint32_t value, DeflateOutput* out) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out->append(bytes);
}

uint8_t* allocate(size_t bytes) {
  auto* block = static_cast<uint8_t*>(malloc(std::max<size_t>(bytes, 1)));
  if (block == nullptr)
    throw std::bad_alloc();
  return block;
}

}  // namespace

void DeflateOutput::Free::operator()(uint8_t* block) const {
  free(block);
}

void DeflateOutput::reset(size_t bytes) {
  size_ = 0;
  if (bytes <= capacity_)
    return;
  data_.reset();
  capacity_ = 0;
  data_.reset(allocate(bytes));
  capacity_ = bytes;
}

void DeflateOutput::trim(size_t most) {
  if (capacity_ > most) {
    data_.reset();
    capacity_ = 0;
    size_ = 0;
  }
}

void DeflateOutput::append(std::span<const uint8_t> bytes) {
  while (capacity_ - size_ < bytes.size())
    grow();
  if (!bytes.empty())
    memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

uint32_t isal_crc32(uint32_t crc, std::span<const uint8_t> bytes) {
  // ISA-L takes the length as 64 bits.
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

void DeflateOutput::grow() {
  const size_t bytes = std::max<size_t>(4096, capacity_ * 2);
  std::unique_ptr<uint8_t, Free> larger(allocate(bytes));
  if (size_ > 0)
    memcpy(larger.get(), data_.get(), size_);
  data_ = std::move(larger);
  capacity_ = bytes;
}

void IsalDeflate::Free::operator()(isal_zstream* stream) const {
  free(stream);
}

void IsalDeflate::Free::operator()(uint8_t* block) const {
  free(block);
}

IsalDeflate::IsalDeflate() = default;
IsalDeflate::~IsalDeflate() = default;

void IsalDeflate::begin(int level, bool zlib) {
  assert(level >= kMinIsalLevel && level <= kMaxIsalLevel && "ISA-L level out of range");
  if (stream_ == nullptr)
    stream_.reset(reinterpret_cast<isal_zstream*>(allocate(sizeof(isal_zstream))));
  const size_t wanted = level_buffer_bytes(level);
  if (wanted > level_buffer_bytes_) {
    level_buffer_.reset();
    level_buffer_bytes_ = 0;
    level_buffer_.reset(allocate(wanted));
    level_buffer_bytes_ = wanted;
  }
  isal_zstream* stream = stream_.get();
  isal_deflate_init(stream);
  stream->level = static_cast<uint32_t>(level);
  stream->level_buf = wanted > 0 ? level_buffer_.get() : nullptr;
  stream->level_buf_size = static_cast<uint32_t>(wanted);
  // Raw deflate data: the stored lead comes before ISA-L's blocks, so the framing and its
  // checksum are written here.
  stream->gzip_flag = IGZIP_DEFLATE;
  zlib_ = zlib;
  started_ = false;
  history_ = false;
  adler_ = 1;
  lead_size_ = 0;
}

void IsalDeflate::prime(std::span<const uint8_t> window) {
  assert(stream_ != nullptr && !zlib_ && !started_ && "prime a raw stream before its data");
  if (window.empty())
    return;
  const int status = isal_deflate_set_dict(stream_.get(), const_cast<uint8_t*>(window.data()),
                                           static_cast<uint32_t>(window.size()));
  if (status != COMP_OK)
    throw std::logic_error("ISA-L refused the deflate window");
  history_ = true;
}

bool IsalDeflate::store_lead(std::span<const uint8_t>* in, DeflateEnd end, DeflateOutput* out) {
  const size_t length = std::min(in->size(), kLeadBytes - lead_size_);
  const bool last = end == DeflateEnd::finish && length == in->size();
  const uint8_t head[kStoredHeadBytes] = {
      static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length),
      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(~length),
      static_cast<uint8_t>(~length >> 8)};
  out->append(head);
  out->append(in->first(length));
  memcpy(lead_ + lead_size_, in->data(), length);
  lead_size_ += length;
  *in = in->subspan(length);
  if (last)
    return false;
  if (lead_size_ == kLeadBytes) {
    if (isal_deflate_set_dict(stream_.get(), lead_, static_cast<uint32_t>(lead_size_)) != COMP_OK)
      throw std::logic_error("ISA-L refused the stored lead as its window");
    history_ = true;
  }
  return true;
}

void IsalDeflate::compress(std::span<const uint8_t> in, DeflateEnd end, DeflateOutput* out) {
  isal_zstream* stream = stream_.get();
  assert(stream != nullptr && "compress after begin");
  if (zlib_ && !started_)
    out->append(kZlibHeader);
  started_ = true;
  if (zlib_)
    adler_ = isal_adler32(adler_, in.data(), in.size());
  if (!history_ && !in.empty()) {
    const bool more = store_lead(&in, end, out);
    if (!more && zlib_)
      append_be32(adler_, out);
    // The lead's stored blocks end on a byte boundary, as a flush asks: what is left of an
    // empty piece is to end the stream.
    if (!more || (in.empty() && end != DeflateEnd::finish))
      return;
  }
  size_t done = 0;
  do {
    const size_t piece = std::min(in.size() - done, kPieceBytes);
    const bool last = done + piece == in.size();
    stream->next_in = const_cast<uint8_t*>(in.data() + done);
    stream->avail_in = static_cast<uint32_t>(piece);
    stream->end_of_stream = last && end == DeflateEnd::finish ? 1 : 0;
    stream->flush = last && end == DeflateEnd::sync ? SYNC_FLUSH : NO_FLUSH;
    // ISA-L has taken all of the piece (and flushed or ended as asked) once it leaves room
    // in the output.
    for (;;) {
      if (out->size_ == out->capacity_)
        out->grow();
      const size_t room = std::min(out->capacity_ - out->size_, kPieceBytes);
      stream->next_out = out->data_.get() + out->size_;
      stream->avail_out = static_cast<uint32_t>(room);
      // A refusal (a level or flush it does not know) would make no progress.
      if (isal_deflate(stream) != COMP_OK)
        throw std::logic_error("ISA-L refused the deflate stream's settings");
      out->size_ += room - stream->avail_out;
      const bool ended = stream->end_of_stream == 0 || stream->internal_state.state == ZSTATE_END;
      if (stream->avail_in == 0 && stream->avail_out > 0 && ended)
        break;
    }
    done += piece;
  } while (done < in.size());
  if (zlib_ && end == DeflateEnd::finish)
    append_be32(adler_, out);
}

size_t IsalDeflate::held_bytes(int level) {
  return sizeof(isal_zstream) + level_buffer_bytes(level);
}

size_t IsalDeflate::bound(int level, size_t in_bytes) {
  if (level == 0)
    return in_bytes + in_bytes / 2 + kBoundSlack;
  return in_bytes + 5 * (in_bytes / kStoredBlockBytes) + kBoundSlack;
}
