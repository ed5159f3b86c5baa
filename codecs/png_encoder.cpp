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
#include <thread>

#include "codecs/png_filters.h"

namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The largest IDAT chunk written; PNG allows 2^31 - 1 bytes, libpng reads any of them.
constexpr size_t kMaxIdatBytes = size_t{1} << 30;
// A worker keeps its filter and compression buffers between pictures up to this size each,
// enough for a composite of about 8 Mpx at 4 bytes per pixel; a larger picture's buffers are
// given back once its file is written.
constexpr size_t kKeptBufferBytes = size_t{32} << 20;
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
// around it, and libdeflate's compressors by level.
struct WorkerBuffers {
  Buffer filtered;
  Buffer compressed;
  Buffer rows;  // the current and previous row in PNG byte order, and filter trials
  std::vector<uint8_t> framing;
  libdeflate_compressor* compressors[kMaxLibdeflateLevel + 1] = {};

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
  put_u32be(at + 8 + length, libdeflate_crc32(0, at + 4, 4 + length));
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

// Fills `out` with the image data before compression: per row, top-down, the filter type byte
// and the filtered bytes.
void filter_rows(const PngRaster& raster, PngRowFilter filter, size_t row_bytes,
                 WorkerBuffers* buffers, uint8_t* out) {
  const size_t bpp = raster.bytes_per_pixel;
  // Two rows with `bpp` zero bytes before each, and a trial row.
  const size_t slot = bpp + row_bytes;
  uint8_t* rows = buffers->rows.reserve(3 * slot);
  memset(rows, 0, 2 * slot);
  uint8_t* current = rows + bpp;
  uint8_t* previous = rows + slot + bpp;
  uint8_t* trial = rows + 2 * slot;
  uint8_t kept = fixed_filter(filter);
  for (uint32_t y = 0; y < raster.height; ++y) {
    const uint8_t* source = raster.pixels + size_t{raster.height - 1 - y} * raster.stride;
    to_png_order(source, raster.width, raster.bytes_per_pixel, current);
    uint8_t* line = out + size_t{y} * (row_bytes + 1);
    uint8_t type = kept;
    if (filter == PngRowFilter::adaptive ||
        (filter == PngRowFilter::sampled && y % kSampledRows == 0))
      type = kept = cheapest_filter(kCheapFilters, current, previous, row_bytes, bpp, trial);
    else if (filter == PngRowFilter::best)
      type = cheapest_filter(kAllFilters, current, previous, row_bytes, bpp, trial);
    line[0] = type;
    apply_filter(type, current, previous, row_bytes, bpp, line + 1);
    std::swap(current, previous);
  }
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
  encoding.deflater = PngDeflater::libdeflate;
  if (compression == PngCompression::small) {
    encoding.level = kMaxLibdeflateLevel;
    encoding.filter = PngRowFilter::best;
  } else {
    // On painted composites "up" gives the bytes of the per-row choice (within 0.5 %) for the
    // least work of all filters; libdeflate's level 1 is the fastest that still matches.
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
      const uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, "IDAT", 4), piece, length);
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

// The rows of `raster` filtered into the worker's buffer; their size.
uint8_t* filtered_rows(const PngRaster& raster, const PngEncoding& encoding, WorkerBuffers* buffers,
                       size_t* size) {
  assert(raster.width > 0 && raster.height > 0 && raster.width <= INT32_MAX &&
         raster.height <= INT32_MAX && "picture not storable as PNG");
  assert(
      (raster.bytes_per_pixel == 1 || raster.bytes_per_pixel == 3 || raster.bytes_per_pixel == 4) &&
      "pixel size not storable as PNG");
  const size_t row_bytes = size_t{raster.width} * raster.bytes_per_pixel;
  *size = (row_bytes + 1) * raster.height;
  uint8_t* filtered = buffers->filtered.reserve(*size);
  filter_rows(raster, encoding.filter, row_bytes, buffers, filtered);
  return filtered;
}

// One band of the filtered rows as raw deflate data by zlib at `level`, primed with
// `dictionary` (the bytes before it) and ended on a byte boundary by a sync flush, or as the
// stream's final block when `last`; `before` bytes are left free at the start of `out`.
void compress_band(std::span<const uint8_t> band, std::span<const uint8_t> dictionary, int level,
                   bool last, size_t before, std::vector<uint8_t>* scratch,
                   std::vector<uint8_t>* out) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { deflateEnd(stream); }
  } end{&stream};
  if (!dictionary.empty())
    deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size()));
  // The bound holds the finished stream; a sync flush adds at most an empty stored block.
  const size_t capacity = deflateBound(&stream, band.size()) + 16;
  if (scratch->size() < capacity)
    scratch->resize(capacity);
  stream.next_in = const_cast<uint8_t*>(band.data());
  stream.avail_in = static_cast<uInt>(band.size());
  stream.next_out = scratch->data();
  stream.avail_out = static_cast<uInt>(capacity);
  const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  assert(status == (last ? Z_STREAM_END : Z_OK) && stream.avail_in == 0 &&
         "zlib stopped before the end of the band");
  (void)status;
  // Compressed into the thread's scratch buffer, copied out at its size.
  out->resize(before);
  out->insert(out->end(), scratch->data(), scratch->data() + capacity - stream.avail_out);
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
  std::vector<uint8_t> scratch;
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
                &buffers->scratch, out);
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
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < std::min<size_t>(threads, bands); ++i)
    helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers)
    helper.join();
  if (error != nullptr)
    std::rethrow_exception(error);
  // The zlib header (deflate with a 32 KiB window, no dictionary) and the Adler-32 checksum
  // of all the filtered rows.
  out.front()[0] = 0x78;
  out.front()[1] = 0x01;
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
