#include "codecs/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "codecs/png_deflate.h"
#include "codecs/png_filters.h"
#include "general/thread_starter.h"

namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The largest IDAT chunk written; PNG allows 2^31 - 1 bytes, libpng reads any of them.
constexpr size_t kMaxIdatBytes = size_t{1} << 30;
// A worker keeps its filter and compression buffers between pictures up to this size each (the
// filtered pieces, the rows, a small picture's stream); a larger buffer is given back once its
// file is written. What a worker keeps is held by no combination and counted in no grant, so it
// stays small: a flat picture's stream buffer, filled with its filtered rows, would otherwise
// stay resident in every worker.
constexpr size_t kKeptBufferBytes = size_t{1} << 20;
// The sampled filter choice: one row in this many chooses, the rows after it keep the choice.
constexpr uint32_t kSampledRows = 4;
constexpr int kMaxLibdeflateLevel = 12;
// zlib takes at most 2^32 - 1 bytes per call; it is fed in pieces of this size.
constexpr size_t kZlibPieceBytes = size_t{1} << 30;
// Room for the signature, IHDR, PLTE and the first IDAT header.
constexpr size_t kHeadBytes = 8 + 25 + 12 + 3 * 256 + 8;
// The filtered rows of a picture encoded in bands go in bands of whole rows of about this
// size, each primed with the deflate window before it.
constexpr size_t kBandBytes = size_t{1} << 20;
constexpr size_t kDeflateWindowBytes = size_t{32} << 10;
// The rows that ISA-L compresses as they are filtered are handed over in pieces of whole rows
// of about this size, which stay in the processor's cache between the filter and the
// compressor.
constexpr size_t kPieceBytes = size_t{256} << 10;
// Flat colours: where kRepeatedInFour in four or more of the 64-byte pieces of every
// kRepeatSample-th row equal the piece above them, ISA-L's matches (far distances, more
// literals) take about 1.7 times the bytes of libdeflate's level 1, which then compresses the
// picture. Of those pieces the bench's flat-colour set repeats 0.78 to 0.86, its painted and
// rough sets 0.13 to 0.33.
constexpr uint32_t kRepeatSample = 16;
constexpr size_t kRepeatPiece = 64;
constexpr uint64_t kRepeatedInFour = 3;
constexpr int kRepeatedRowsLevel = 1;

// A byte buffer that grows without clearing what it holds. It takes its memory from malloc, so
// that exhaustion is seen here (and thrown as std::bad_alloc) under any allocator.
class Buffer {
 public:
  uint8_t* reserve(size_t bytes) {
    if (bytes > capacity_) {
      data_.reset();
      capacity_ = 0;
      data_.reset(static_cast<uint8_t*>(malloc(bytes)));
      if (data_ == nullptr)
        throw std::bad_alloc();
      capacity_ = bytes;
    }
    return data_.get();
  }
  void trim(size_t most) {
    if (capacity_ > most) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  struct Free {
    void operator()(uint8_t* block) const { free(block); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t capacity_ = 0;
};

// What one thread keeps between pictures: the filtered rows, the compressed data, the bytes
// around it, libdeflate's compressors by level, and the ISA-L stream with its output.
struct WorkerBuffers {
  Buffer filtered;  // all rows for libdeflate and zlib, a piece of them for ISA-L
  Buffer compressed;
  Buffer rows;  // the current and previous row in PNG byte order, and filter trials
  std::vector<uint8_t> framing;
  libdeflate_compressor* compressors[kMaxLibdeflateLevel + 1] = {};
  IsalDeflate isal;
  DeflateOutput isal_output;

  WorkerBuffers() = default;
  WorkerBuffers(const WorkerBuffers&) = delete;
  WorkerBuffers& operator=(const WorkerBuffers&) = delete;
  ~WorkerBuffers() {
    for (libdeflate_compressor* compressor : compressors)
      libdeflate_free_compressor(compressor);
  }

  libdeflate_compressor* compressor(int level) {
    assert(level >= 0 && level <= kMaxLibdeflateLevel && "libdeflate level out of range");
    if (compressors[level] == nullptr)
      compressors[level] = libdeflate_alloc_compressor(level);
    if (compressors[level] == nullptr)
      throw std::bad_alloc();
    return compressors[level];
  }
};

WorkerBuffers& worker_buffers() {
  thread_local WorkerBuffers buffers;
  return buffers;
}

void put_u32be(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Appends a whole chunk (length, type, data, CRC) to `out`.
void append_chunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data,
                  size_t length) {
  const size_t start = out->size();
  out->resize(start + 12 + length);
  uint8_t* at = out->data() + start;
  put_u32be(at, static_cast<uint32_t>(length));
  memcpy(at + 4, type, 4);
  if (length > 0)
    memcpy(at + 8, data, length);
  put_u32be(at + 8 + length, isal_crc32(0, {at + 4, 4 + length}));
}

uint8_t fixed_filter(PngRowFilter filter) {
  switch (filter) {
    case PngRowFilter::sub:
      return kSub;
    case PngRowFilter::up:
      return kUp;
    case PngRowFilter::average:
      return kAverage;
    case PngRowFilter::paeth:
      return kPaeth;
    default:
      return kNone;
  }
}

// The rows of a picture filtered from the top down, a run of rows at a time: the previous row
// in PNG byte order and the last chosen filter carry over from one run to the next.
class RowFilter {
 public:
  RowFilter(const PngRaster& raster, PngRowFilter filter, WorkerBuffers* buffers)
      : raster_(raster),
        filter_(filter),
        bpp_(raster.bytes_per_pixel),
        row_bytes_(size_t{raster.width} * raster.bytes_per_pixel),
        kept_(fixed_filter(filter)) {
    // Two rows with `bpp` zero bytes before each, and a trial row.
    const size_t slot = bpp_ + row_bytes_;
    uint8_t* rows = buffers->rows.reserve(3 * slot);
    memset(rows, 0, 2 * slot);
    current_ = rows + bpp_;
    previous_ = rows + slot + bpp_;
    trial_ = rows + 2 * slot;
  }

  // The bytes of the three rows it keeps.
  static size_t row_buffer_bytes(size_t row_bytes, size_t bpp) { return 3 * (bpp + row_bytes); }

  // Fills `out` with rows `first` to `end` (exclusive) before compression: per row the filter
  // type byte and the filtered bytes. Runs follow each other from row 0.
  void filter(uint32_t first, uint32_t end, uint8_t* out) {
    for (uint32_t y = first; y < end; ++y) {
      const uint8_t* source = raster_.pixels + size_t{raster_.height - 1 - y} * raster_.stride;
      to_png_order(source, raster_.width, raster_.bytes_per_pixel, current_);
      uint8_t* line = out + size_t{y - first} * (row_bytes_ + 1);
      uint8_t type = kept_;
      if (filter_ == PngRowFilter::adaptive ||
          (filter_ == PngRowFilter::sampled && y % kSampledRows == 0))
        type = kept_ =
            cheapest_filter(kCheapFilters, current_, previous_, row_bytes_, bpp_, trial_);
      else if (filter_ == PngRowFilter::best)
        type = cheapest_filter(kAllFilters, current_, previous_, row_bytes_, bpp_, trial_);
      line[0] = type;
      apply_filter(type, current_, previous_, row_bytes_, bpp_, line + 1);
      std::swap(current_, previous_);
    }
  }

 private:
  const PngRaster& raster_;
  const PngRowFilter filter_;
  const size_t bpp_, row_bytes_;
  uint8_t kept_;
  uint8_t *current_, *previous_, *trial_;
};

// The rows of a piece of ISA-L's input: whole rows of about kPieceBytes, at least one.
uint32_t piece_rows(size_t line, uint32_t height) {
  return static_cast<uint32_t>(std::clamp<size_t>(kPieceBytes / line, 1, height));
}

// zlib with `strategy` over the filtered data, into the worker's buffer; the compressed size.
size_t zlib_compress(const uint8_t* in, size_t size, int level, int strategy,
                     WorkerBuffers* buffers, uint8_t** out) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy) != Z_OK)
    throw std::bad_alloc();
  const size_t capacity = deflateBound(&stream, size);
  try {
    *out = buffers->compressed.reserve(capacity);
  } catch (...) {
    deflateEnd(&stream);
    throw;
  }
  // The whole stream fits the bound, so every call makes progress until the end.
  size_t done_in = 0, done_out = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    const size_t in_piece = std::min(size - done_in, kZlibPieceBytes);
    const size_t out_piece = std::min(capacity - done_out, kZlibPieceBytes);
    stream.next_in = const_cast<uint8_t*>(in + done_in);
    stream.avail_in = static_cast<uInt>(in_piece);
    stream.next_out = *out + done_out;
    stream.avail_out = static_cast<uInt>(out_piece);
    status = deflate(&stream, done_in + in_piece == size ? Z_FINISH : Z_NO_FLUSH);
    done_in += in_piece - stream.avail_in;
    done_out += out_piece - stream.avail_out;
  }
  deflateEnd(&stream);
  assert(status == Z_STREAM_END && "zlib stopped before the end of the data");
  return done_out;
}

// The zlib stream of the filtered data, into the worker's buffer; its size.
size_t compress(const uint8_t* in, size_t size, const PngEncoding& encoding, WorkerBuffers* buffers,
                uint8_t** out) {
  if (encoding.deflater != PngDeflater::libdeflate) {
    const int strategy = encoding.deflater == PngDeflater::zlib_rle ? Z_RLE : Z_DEFAULT_STRATEGY;
    return zlib_compress(in, size, encoding.level, strategy, buffers, out);
  }
  libdeflate_compressor* compressor = buffers->compressor(encoding.level);
  const size_t bound = libdeflate_zlib_compress_bound(compressor, size);
  *out = buffers->compressed.reserve(bound);
  const size_t written = libdeflate_zlib_compress(compressor, in, size, *out, bound);
  assert(written > 0 && "libdeflate's bound was too small");
  return written;
}

}  // namespace

PngEncoding png_encoding_for(PngCompression compression, uint32_t bytes_per_pixel) {
  PngEncoding encoding;
  if (compression == PngCompression::small) {
    encoding.deflater = PngDeflater::libdeflate;
    encoding.level = kMaxLibdeflateLevel;
    encoding.filter = PngRowFilter::best;
  } else {
    // On painted composites "up" gives the bytes of the per-row choice (within 0.5 %) for the
    // least work of all filters. ISA-L's level 1 compresses them at more than twice the speed
    // of libdeflate's level 1, into at most 3 % more bytes; levels 2 and 3 are slower for no
    // fewer, level 0 writes 16 to 45 % more (bench/run.sh --painted, bench/png_candidates).
    // Flat colours, where ISA-L takes two thirds more bytes at any level, go to libdeflate's
    // level 1 (see rows_mostly_repeat).
    encoding.deflater = PngDeflater::isal;
    encoding.level = 1;
    encoding.filter = PngRowFilter::up;
  }
  // Indices into a colour table do not grow smoothly: filtering them seldom pays.
  if (bytes_per_pixel == 1)
    encoding.filter = PngRowFilter::none;
  return encoding;
}

EncodedPng::~EncodedPng() {
  WorkerBuffers& buffers = worker_buffers();
  buffers.filtered.trim(kKeptBufferBytes);
  buffers.compressed.trim(kKeptBufferBytes);
  buffers.rows.trim(kKeptBufferBytes);
  buffers.isal_output.trim(kKeptBufferBytes);
}

uint64_t png_encoder_bytes(uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                           const PngEncoding& encoding) {
  const uint64_t row_bytes = uint64_t{width} * bytes_per_pixel;
  const uint64_t line = row_bytes + 1;
  const uint64_t filtered = line * height;
  const uint64_t rows = RowFilter::row_buffer_bytes(row_bytes, bytes_per_pixel);
  if (encoding.deflater == PngDeflater::isal)
    return rows + line * piece_rows(line, height) + IsalDeflate::bound(encoding.level, filtered) +
           IsalDeflate::held_bytes(encoding.level);
  // The whole filtered data and its compressed form.
  return rows + filtered +
         std::max<uint64_t>(libdeflate_zlib_compress_bound(nullptr, filtered),
                            compressBound(filtered));
}

namespace {

// Frames the zlib stream made of `parts`, in order, as the file's chunks: signature, IHDR,
// PLTE, the parts as IDAT chunks of at most kMaxIdatBytes each, then IEND.
void frame_png(const PngRaster& raster, std::span<const std::span<const uint8_t>> parts,
               WorkerBuffers* buffers, std::vector<OutputChunk>* file, uint64_t* file_size) {
  // Sized first: the pieces point into it.
  size_t idat_chunks = 0;
  for (const std::span<const uint8_t> part : parts)
    idat_chunks += std::max<size_t>(1, (part.size() + kMaxIdatBytes - 1) / kMaxIdatBytes);
  std::vector<uint8_t>& framing = buffers->framing;
  framing.clear();
  framing.reserve(kHeadBytes + 12 * idat_chunks + 12);
  framing.resize(sizeof kSignature);
  memcpy(framing.data(), kSignature, sizeof kSignature);
  uint8_t header[13];
  put_u32be(header, raster.width);
  put_u32be(header + 4, raster.height);
  header[8] = 8;  // bits per sample
  header[9] = raster.bytes_per_pixel == 4 ? 6 : raster.bytes_per_pixel == 3 ? 2 : 3;
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // not interlaced
  append_chunk(&framing, "IHDR", header, sizeof header);
  if (raster.bytes_per_pixel == 1)
    append_chunk(&framing, "PLTE", raster.palette.data(), size_t{raster.palette_entries} * 3);

  std::vector<OutputChunk>& pieces = *file;
  pieces.clear();
  size_t piece_start = 0;
  for (const std::span<const uint8_t> part : parts) {
    for (size_t done = 0; done == 0 || done < part.size(); done += kMaxIdatBytes) {
      const size_t length = std::min(kMaxIdatBytes, part.size() - done);
      const uint8_t* piece = part.data() + done;
      const size_t at = framing.size();
      framing.resize(at + 8);
      put_u32be(framing.data() + at, static_cast<uint32_t>(length));
      memcpy(framing.data() + at + 4, "IDAT", 4);
      pieces.push_back({framing.data() + piece_start, framing.size() - piece_start});
      pieces.push_back({piece, length});
      const uint32_t crc =
          isal_crc32(isal_crc32(0, {reinterpret_cast<const uint8_t*>("IDAT"), 4}), {piece, length});
      piece_start = framing.size();
      framing.resize(piece_start + 4);
      put_u32be(framing.data() + piece_start, crc);
    }
  }
  append_chunk(&framing, "IEND", nullptr, 0);
  pieces.push_back({framing.data() + piece_start, framing.size() - piece_start});
  *file_size = 0;
  for (const OutputChunk& piece : pieces)
    *file_size += piece.size;
}

void check_storable(const PngRaster& raster) {
  assert(raster.width > 0 && raster.height > 0 && raster.width <= INT32_MAX &&
         raster.height <= INT32_MAX && "picture not storable as PNG");
  assert(
      (raster.bytes_per_pixel == 1 || raster.bytes_per_pixel == 3 || raster.bytes_per_pixel == 4) &&
      "pixel size not storable as PNG");
  (void)raster;
}

// The rows of `raster` filtered into the worker's buffer; their size.
uint8_t* filtered_rows(const PngRaster& raster, const PngEncoding& encoding, WorkerBuffers* buffers,
                       size_t* size) {
  check_storable(raster);
  const size_t row_bytes = size_t{raster.width} * raster.bytes_per_pixel;
  *size = (row_bytes + 1) * raster.height;
  uint8_t* filtered = buffers->filtered.reserve(*size);
  RowFilter(raster, encoding.filter, buffers).filter(0, raster.height, filtered);
  return filtered;
}

// The zlib header of a stream of deflate data with a 32 KiB window and no dictionary.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};

// The zlib stream of `raster`'s rows by ISA-L, filtered and compressed a piece at a time, in
// the worker's ISA-L output. ISA-L writes raw deflate data; the zlib framing around it, with the
// Adler-32 checksum by libdeflate (more than twice as fast as ISA-L's here), is the encoder's.
std::span<const uint8_t> isal_stream(const PngRaster& raster, const PngEncoding& encoding,
                                     WorkerBuffers* buffers) {
  check_storable(raster);
  const size_t line = size_t{raster.width} * raster.bytes_per_pixel + 1;
  const uint32_t rows_per_piece = piece_rows(line, raster.height);
  uint8_t* piece = buffers->filtered.reserve(line * rows_per_piece);
  DeflateOutput& out = buffers->isal_output;
  out.reset(IsalDeflate::bound(encoding.level, line * raster.height));
  out.append(kZlibHeader);
  buffers->isal.begin(encoding.level, false);
  RowFilter filter(raster, encoding.filter, buffers);
  uint32_t adler = 1;
  for (uint32_t first = 0; first < raster.height; first += rows_per_piece) {
    const uint32_t end = std::min(raster.height, first + rows_per_piece);
    filter.filter(first, end, piece);
    const size_t bytes = line * (end - first);
    adler = libdeflate_adler32(adler, piece, bytes);
    buffers->isal.compress({piece, bytes},
                           end == raster.height ? DeflateEnd::finish : DeflateEnd::none, &out);
  }
  uint8_t trailer[4];
  put_u32be(trailer, adler);
  out.append(trailer);
  return out.bytes();
}

// Whether most of `raster`'s rows repeat the row above (flat colours), judged on a sample of
// rows: the share of their 64-byte pieces that equal the piece above.
bool rows_mostly_repeat(const PngRaster& raster) {
  const size_t row_bytes = size_t{raster.width} * raster.bytes_per_pixel;
  uint64_t same = 0, seen = 0;
  for (uint32_t y = 1; y < raster.height; y += kRepeatSample) {
    const uint8_t* row = raster.pixels + size_t{y} * raster.stride;
    for (size_t at = 0; at + kRepeatPiece <= row_bytes; at += kRepeatPiece, ++seen)
      same += memcmp(row + at, row + at - raster.stride, kRepeatPiece) == 0;
  }
  return seen > 0 && same * 4 >= seen * kRepeatedInFour;
}

// The zlib stream of `raster`'s rows by libdeflate, for flat colours, in the buffers that ISA-L
// would use (so that it holds no more than they do): the filtered rows go into ISA-L's output,
// the stream into the piece buffer. False (the buffers' contents undefined) when the stream does
// not fit the piece buffer.
bool repeated_rows_stream(const PngRaster& raster, const PngEncoding& encoding,
                          WorkerBuffers* buffers, std::span<const uint8_t>* stream) {
  check_storable(raster);
  const size_t line = size_t{raster.width} * raster.bytes_per_pixel + 1;
  const uint32_t rows_per_piece = piece_rows(line, raster.height);
  const size_t room = line * rows_per_piece;
  uint8_t* piece = buffers->filtered.reserve(room);
  DeflateOutput& rows = buffers->isal_output;
  rows.reset(IsalDeflate::bound(encoding.level, line * raster.height));
  RowFilter filter(raster, encoding.filter, buffers);
  for (uint32_t first = 0; first < raster.height; first += rows_per_piece) {
    const uint32_t end = std::min(raster.height, first + rows_per_piece);
    filter.filter(first, end, piece);
    rows.append({piece, line * (end - first)});
  }
  const std::span<const uint8_t> filtered = rows.bytes();
  const size_t written = libdeflate_zlib_compress(buffers->compressor(kRepeatedRowsLevel),
                                                  filtered.data(), filtered.size(), piece, room);
  *stream = {piece, written};
  return written > 0;
}

// One band of the filtered rows as raw deflate data by ISA-L at `level`, primed with
// `dictionary` (the bytes before it) and ended on a byte boundary by a sync flush, or as the
// stream's final block when `last`; `before` bytes are left free at the start of `out`.
void compress_band(std::span<const uint8_t> band, std::span<const uint8_t> dictionary, int level,
                   bool last, size_t before, IsalDeflate* deflate, DeflateOutput* scratch,
                   std::vector<uint8_t>* out) {
  deflate->begin(level, false);
  deflate->prime(dictionary);
  scratch->reset(IsalDeflate::bound(level, band.size()));
  deflate->compress(band, last ? DeflateEnd::finish : DeflateEnd::sync, scratch);
  // Compressed into the thread's scratch buffer, copied out at its size.
  const std::span<const uint8_t> compressed = scratch->bytes();
  out->resize(before);
  out->insert(out->end(), compressed.begin(), compressed.end());
}

// Rows `first` to `end` (exclusive) of `rows` filtered into `out`, each with its filter type
// byte: "up" (the row above the first of the picture is zeros), or none for colour indices.
void filter_band(const PngRows& rows, uint32_t first, uint32_t end, std::vector<uint8_t>* out) {
  const size_t bpp = rows.shape.bytes_per_pixel, row_bytes = size_t{rows.shape.width} * bpp;
  const bool up = bpp != 1;
  out->resize((row_bytes + 1) * (end - first));
  std::vector<uint8_t> source(row_bytes), current(row_bytes), previous(row_bytes, 0);
  if (up && first > 0) {
    rows.fill(first - 1, source.data());
    to_png_order(source.data(), rows.shape.width, rows.shape.bytes_per_pixel, previous.data());
  }
  for (uint32_t y = first; y < end; ++y) {
    rows.fill(y, source.data());
    to_png_order(source.data(), rows.shape.width, rows.shape.bytes_per_pixel, current.data());
    uint8_t* line = out->data() + size_t{y - first} * (row_bytes + 1);
    line[0] = up ? kUp : kNone;
    if (up)
      filter_up(current.data(), previous.data(), row_bytes, line + 1);
    else
      memcpy(line + 1, current.data(), row_bytes);
    std::swap(current, previous);
  }
}

// What a thread keeps between the bands it encodes.
struct BandBuffers {
  std::vector<uint8_t> filtered;
  IsalDeflate deflate;
  DeflateOutput scratch;
};

// Rows `first` to `end` of `rows` filtered and compressed into `out` (the stream's final block
// when `last`; the first band leaves room for the zlib header); the Adler-32 checksum of its
// filtered rows.
uint32_t encode_band(const PngRows& rows, uint32_t first, uint32_t end, int level, bool last,
                     BandBuffers* buffers, std::vector<uint8_t>* out) {
  const size_t line = size_t{rows.shape.width} * rows.shape.bytes_per_pixel + 1;
  // The rows before the band that the deflate window reaches are filtered again, as the band
  // before filtered them, to prime the compressor.
  const uint32_t primed =
      first == 0
          ? 0
          : static_cast<uint32_t>(std::min<size_t>(first, (kDeflateWindowBytes + line - 1) / line));
  filter_band(rows, first - primed, end, &buffers->filtered);
  const size_t window = std::min(size_t{primed} * line, kDeflateWindowBytes);
  const std::span<const uint8_t> own(buffers->filtered.data() + size_t{primed} * line,
                                     size_t{end - first} * line);
  compress_band(own, {own.data() - window, window}, level, last, first == 0 ? 2 : 0,
                &buffers->deflate, &buffers->scratch, out);
  return libdeflate_adler32(1, own.data(), own.size());
}

void append_adler(uint32_t adler, std::vector<uint8_t>* out) {
  const size_t size = out->size();
  out->resize(size + 4);
  put_u32be(out->data() + size, adler);
}

}  // namespace

void encode_png(const PngRaster& raster, const PngEncoding& encoding, EncodedPng* encoded) {
  WorkerBuffers& buffers = worker_buffers();
  if (encoding.deflater == PngDeflater::isal) {
    std::span<const uint8_t> stream;
    if (!rows_mostly_repeat(raster) || !repeated_rows_stream(raster, encoding, &buffers, &stream))
      stream = isal_stream(raster, encoding, &buffers);
    frame_png(raster, {&stream, 1}, &buffers, &encoded->pieces_, &encoded->size_);
    return;
  }
  size_t filtered_bytes = 0;
  const uint8_t* filtered = filtered_rows(raster, encoding, &buffers, &filtered_bytes);
  uint8_t* data = nullptr;
  const size_t data_bytes = compress(filtered, filtered_bytes, encoding, &buffers, &data);
  const std::span<const uint8_t> stream(data, data_bytes);
  frame_png(raster, {&stream, 1}, &buffers, &encoded->pieces_, &encoded->size_);
}

PngRows png_rows_of(const PngRaster& raster) {
  PngRows rows;
  rows.shape = raster;
  rows.fill = [raster](uint32_t y, uint8_t* row) {
    memcpy(row, raster.pixels + size_t{raster.height - 1 - y} * raster.stride,
           size_t{raster.width} * raster.bytes_per_pixel);
  };
  return rows;
}

uint64_t png_bands_bytes(uint32_t width, uint32_t height, uint32_t bytes_per_pixel, int level,
                         unsigned threads) {
  const uint64_t row_bytes = uint64_t{width} * bytes_per_pixel;
  const uint64_t line = row_bytes + 1;
  const uint64_t band_rows = std::clamp<uint64_t>(kBandBytes / line, 1, std::max(height, 1u));
  const uint64_t bands = (height + band_rows - 1) / band_rows;
  const uint64_t band = band_rows * line;
  // A band is filtered with the rows before it that the window reaches.
  const uint64_t filtered = band + (kDeflateWindowBytes / line + 1) * line;
  const uint64_t per_thread =
      filtered + 3 * row_bytes + IsalDeflate::bound(level, band) + IsalDeflate::held_bytes(level);
  return bands * IsalDeflate::bound(level, band) +
         std::clamp<uint64_t>(threads, 1, std::max<uint64_t>(bands, 1)) * per_thread;
}

void encode_png_in_bands(const PngRows& rows, int level, unsigned threads, EncodedPng* encoded) {
  assert(rows.shape.width > 0 && rows.shape.height > 0 && rows.shape.width <= INT32_MAX &&
         rows.shape.height <= INT32_MAX && "picture not storable as PNG");
  const size_t line = size_t{rows.shape.width} * rows.shape.bytes_per_pixel + 1;
  const uint32_t band_rows =
      static_cast<uint32_t>(std::clamp<size_t>(kBandBytes / line, 1, rows.shape.height));
  const size_t bands = (rows.shape.height + band_rows - 1) / band_rows;
  std::vector<std::vector<uint8_t>>& out = encoded->bands_;
  out.assign(bands, {});
  std::vector<uint32_t> checksums(bands);
  std::atomic<size_t> next{0};
  std::mutex mutex;  // guards `error`
  std::exception_ptr error;
  const auto work = [&] {
    BandBuffers buffers;
    for (size_t band = next++; band < bands; band = next++) {
      try {
        const uint32_t first = static_cast<uint32_t>(band * band_rows);
        const uint32_t end = std::min(rows.shape.height, first + band_rows);
        checksums[band] =
            encode_band(rows, first, end, level, band + 1 == bands, &buffers, &out[band]);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        error = error != nullptr ? error : std::current_exception();
      }
    }
  };
  // As many helpers as the system starts: the calling thread encodes what they do not.
  run_shared(std::max<size_t>(std::min<size_t>(threads, bands), 1) - 1, work);
  if (error != nullptr)
    std::rethrow_exception(error);
  // The zlib header and the Adler-32 checksum of all the filtered rows.
  out.front()[0] = kZlibHeader[0];
  out.front()[1] = kZlibHeader[1];
  uLong adler = checksums[0];
  for (size_t band = 1; band < bands; ++band) {
    const uint32_t end = std::min(rows.shape.height, static_cast<uint32_t>((band + 1) * band_rows));
    adler = adler32_combine(adler, checksums[band],
                            static_cast<z_off_t>((end - band * band_rows) * line));
  }
  append_adler(static_cast<uint32_t>(adler), &out.back());
  const std::vector<std::span<const uint8_t>> parts(out.begin(), out.end());
  frame_png(rows.shape, parts, &worker_buffers(), &encoded->pieces_, &encoded->size_);
}
