// Compares ways of encoding PNG files on the composites of a BMP run, side by side in one run:
// for every candidate (deflater, level, row filter) all pictures are encoded on N threads and
// written into a scratch folder, and the time and bytes are set against writing the BMP files'
// own bytes there the same way. Usage:
//   png_candidates <folder of BMP files> <scratch folder> [threads] [repeats] [label part]
// With a label part only the candidates whose label holds it run (after the BMP reference).

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codecs/png_encoder.h"

namespace {

// `raster.pixels` points into `file`, so `file` must not be changed or reallocated once `load` has
// filled the picture, and a copied Picture would still point at the original's bytes.
struct Picture {
  std::string name;
  std::vector<uint8_t> file;  // the BMP file
  PngRaster raster;
};

// There is no bounds check: the caller must know that `at + 3` lies inside `b`. The top byte is
// widened to unsigned before the shift because 128 or more shifted by 24 does not fit an int.
// Bytes 54, 0, 0, 0 give 54.
uint32_t u32le(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The BMP writer's files: 24- or 32-bit, bottom-up, no colour table.
bool load(const std::filesystem::path& path, Picture* picture) {
  std::ifstream in(path, std::ios::binary);
  picture->file.assign(std::istreambuf_iterator<char>(in), {});
  const std::vector<uint8_t>& b = picture->file;
  // 54 bytes are the file header (14) and the basic info header (40), so every fixed offset read
  // below is inside the buffer.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M')
    return false;
  PngRaster& r = picture->raster;
  r.width = u32le(b, 18);
  r.height = u32le(b, 22);
  r.bytes_per_pixel = (b[28] | b[29] << 8) / 8;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes are 15, plus 3 is 18,
  // rounded down to 16.
  r.stride = (size_t{r.width} * r.bytes_per_pixel + 3) & ~size_t{3};
  const size_t offset = u32le(b, 10);
  // Read as signed, a top-down BMP has a negative height and is refused here along with an empty
  // one; the last test refuses a file cut short of its rows.
  if ((r.bytes_per_pixel != 3 && r.bytes_per_pixel != 4) || static_cast<int32_t>(r.height) <= 0 ||
      offset + r.stride * r.height > b.size())
    return false;
  // The first stored row, which is the bottom row of the image.
  r.pixels = b.data() + offset;
  picture->name = path.filename().string();
  return true;
}

// BMP and PNG output both go through here, so their file costs compare directly. A failure ends
// the whole process, even from a worker thread, since a partial run would give meaningless times.
void write_all(const std::string& path, std::span<const OutputChunk> pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  for (const OutputChunk& piece : pieces) {
    const uint8_t* data = static_cast<const uint8_t*>(piece.data);
    size_t left = piece.size;
    // `write` may take fewer bytes than asked, so the rest is offered again; an empty piece skips
    // the loop.
    while (left > 0) {
      const ssize_t n = write(fd, data, left);
      if (n <= 0) {
        perror(path.c_str());
        exit(1);
      }
      data += n, left -= static_cast<size_t>(n);
    }
  }
  close(fd);
}

struct Candidate {
  const char* label;
  bool bmp;  // writes the BMP bytes instead of encoding
  PngEncoding encoding;
};

struct Outcome {
  double seconds;      // wall time
  double cpu_seconds;  // the threads' processor time, less disturbed by other load
  uint64_t bytes;
};

// Counts the calling thread alone, so both readings of a difference must be taken on the same
// thread.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Runs one candidate over every picture on `threads` threads.
Outcome run(const Candidate& c, const std::vector<Picture>& pictures, const std::string& scratch,
            unsigned threads) {
  // Everything in the scratch folder is deleted, so that each run creates its files anew instead
  // of overwriting those of the run before.
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  // Pushes out data still waiting from earlier writes before the clock starts, so that it weighs
  // less on this run.
  sync();
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> cpu_nanoseconds{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      const double cpu_start = thread_cpu_seconds();
      // Each index goes to exactly one worker, and a quick worker simply takes more. Every worker
      // leaves on its first index past the end: 10 pictures on 4 threads leave the counter at 14.
      for (size_t i; (i = next.fetch_add(1)) < pictures.size();) {
        const Picture& p = pictures[i];
        if (c.bmp) {
          const OutputChunk whole[] = {{p.file.data(), p.file.size()}};
          write_all(scratch + "/" + p.name, whole);
          bytes += p.file.size();
          continue;
        }
        EncodedPng png;
        encode_png(p.raster, c.encoding, &png);
        write_all(scratch + "/" + p.name + ".png", png.pieces());
        bytes += png.size();
      }
      // Added once per worker, as whole nanoseconds for the integer atomic; it covers writing as
      // well as encoding.
      cpu_nanoseconds += static_cast<uint64_t>((thread_cpu_seconds() - cpu_start) * 1e9);
    });
  // The totals are complete, and the locals captured by reference may go away, only after every
  // worker has joined.
  for (std::thread& worker : workers)
    worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, cpu_nanoseconds.load() * 1e-9, bytes.load()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <folder of BMP files> <scratch folder> [threads] [repeats]\n",
            argv[0]);
    return 2;
  }
  // `hardware_concurrency` may return 0 when the count is unknown, hence the floor of 1.
  const unsigned threads = argc > 3 ? static_cast<unsigned>(atoi(argv[3]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  const int repeats = argc > 4 ? atoi(argv[4]) : 3;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.path().extension() == ".bmp")
      paths.push_back(entry.path());
  // Directory order is unspecified; sorting hands out the pictures in the same order every time.
  std::sort(paths.begin(), paths.end());
  // Sized once, so no element moves after its raster points into its own file bytes.
  std::vector<Picture> pictures(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    if (!load(paths[i], &pictures[i])) {
      fprintf(stderr, "%s: not a BMP file of 24 or 32 bits\n", paths[i].c_str());
      return 1;
    }

  using D = PngDeflater;
  using F = PngRowFilter;
  // Order matters: entry 0 is the reference for every ratio, and "zlib 1 none" comes before the
  // other encoders because the "bef" columns are measured against it.
  const Candidate kCandidates[] = {
      {"BMP bytes", true, {}},
      {"zlib 1 none (libpng's before)", false, {D::zlib, 1, F::none}},
      {"zlib 1 up", false, {D::zlib, 1, F::up}},
      {"zlib 1 sampled", false, {D::zlib, 1, F::sampled}},
      {"zlib-rle 1 none", false, {D::zlib_rle, 1, F::none}},
      {"zlib-rle 1 up", false, {D::zlib_rle, 1, F::up}},
      {"zlib-rle 1 sampled", false, {D::zlib_rle, 1, F::sampled}},
      {"zlib 6 sampled", false, {D::zlib, 6, F::sampled}},
      {"libdeflate 1 none", false, {D::libdeflate, 1, F::none}},
      {"libdeflate 1 sub", false, {D::libdeflate, 1, F::sub}},
      {"libdeflate 1 up", false, {D::libdeflate, 1, F::up}},
      {"isal 0 up", false, {D::isal, 0, F::up}},
      {"isal 1 up", false, {D::isal, 1, F::up}},
      {"isal 2 up", false, {D::isal, 2, F::up}},
      {"isal 3 up", false, {D::isal, 3, F::up}},
      {"isal 1 none", false, {D::isal, 1, F::none}},
      {"isal 1 sub", false, {D::isal, 1, F::sub}},
      {"isal 1 paeth", false, {D::isal, 1, F::paeth}},
      {"isal 1 adaptive", false, {D::isal, 1, F::adaptive}},
      {"isal 1 sampled", false, {D::isal, 1, F::sampled}},
      {"libdeflate 1 paeth", false, {D::libdeflate, 1, F::paeth}},
      {"libdeflate 1 sampled", false, {D::libdeflate, 1, F::sampled}},
      {"libdeflate 1 adaptive", false, {D::libdeflate, 1, F::adaptive}},
      {"libdeflate 1 best", false, {D::libdeflate, 1, F::best}},
      {"libdeflate 2 sampled", false, {D::libdeflate, 2, F::sampled}},
      {"libdeflate 4 sampled", false, {D::libdeflate, 4, F::sampled}},
      {"libdeflate 6 sampled", false, {D::libdeflate, 6, F::sampled}},
      {"libdeflate 6 best", false, {D::libdeflate, 6, F::best}},
      {"libdeflate 9 best", false, {D::libdeflate, 9, F::best}},
      {"libdeflate 10 best", false, {D::libdeflate, 10, F::best}},
      {"libdeflate 12 best", false, {D::libdeflate, 12, F::best}},
  };
  printf("%zu pictures, %u threads, %d repeats; time and bytes against writing the BMP bytes\n",
         pictures.size(), threads, repeats);
  printf("%-30s %17s %9s %9s %8s %8s\n", "candidate", "wall x BMP (range)", "CPU s", "CPU x bef",
         "x BMP B", "x bef B");
  // The `before` values stay 0 until their candidate has run, and the columns using them print 0
  // until then, or throughout if the label part leaves it out.
  double before_bytes = 0, before_cpu = 0, bmp_bytes = 0;
  const char* only = argc > 5 ? argv[5] : nullptr;
  for (const Candidate& c : kCandidates) {
    // The BMP row is exempt from the label filter because it sets `bmp_bytes`, the divisor in
    // every later row.
    if (only != nullptr && !c.bmp && strstr(c.label, only) == nullptr)
      continue;
    // Each repeat runs the BMP write right before the candidate, so that both see the same load.
    double least = 1e9, most = 0, cpu = 1e9;
    uint64_t bytes = 0;
    for (int r = 0; r < repeats; ++r) {
      const Outcome reference = run(kCandidates[0], pictures, argv[2], threads);
      const Outcome outcome = c.bmp ? reference : run(c, pictures, argv[2], threads);
      const double ratio = outcome.seconds / reference.seconds;
      // Ratios are taken per repeat, then their range is kept: 3.0 s against 2.0 s and 3.6 s
      // against 2.0 s print as 1.50-1.80. The BMP row is its own reference and shows 1.00.
      least = std::min(least, ratio), most = std::max(most, ratio);
      cpu = std::min(cpu, outcome.cpu_seconds);
      bytes = outcome.bytes;
      if (c.bmp)
        bmp_bytes = static_cast<double>(reference.bytes);
    }
    // Set before printing, so this candidate's own row shows 1.000. The `!c.bmp` test keeps the
    // BMP row out whatever its default encoding holds.
    if (c.encoding.deflater == D::zlib && c.encoding.level == 1 && c.encoding.filter == F::none &&
        !c.bmp)
      before_bytes = static_cast<double>(bytes), before_cpu = cpu;
    printf("%-30s %8.2f-%-8.2f %9.2f %9.3f %8.3f %8.3f\n", c.label, least, most, cpu,
           before_cpu > 0 ? cpu / before_cpu : 0.0, bytes / bmp_bytes,
           before_bytes > 0 ? bytes / before_bytes : 0.0);
    // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
    fflush(stdout);
  }
  std::filesystem::remove_all(argv[2]);
  return 0;
}
