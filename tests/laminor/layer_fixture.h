#pragma once

// Helpers shared by the laminor tests: layer files built byte by byte (BMP) or through libpng's
// writer (PNG), and an independent reading of the BMP pictures that laminor writes. The scratch
// folder that is the working directory for one test (ScratchFolder) comes with it.

#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_folder.h"

/// One pixel: blue, green, red, alpha (alpha unused for 3-byte pictures).
using Pixel = std::array<uint8_t, 4>;

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty())
    std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Every entry below `folder` by its name relative to it: a file's bytes, a link's target
/// ("link to …", never followed) and "folder" for a folder; temporary files included.
inline std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_symlink())
      entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      entries[name] = file_text(entry.path().string());
    else
      entries[name] = "folder";
  }
  return entries;
}

/// A manifest's text without the stamp object of each entry (times and inodes).
inline std::string without_stamps(std::string text) {
  const std::string stamp = ", \"stamp\": {";
  for (size_t at = text.find(stamp); at != std::string::npos; at = text.find(stamp, at))
    text.erase(at, text.find('}', at) + 1 - at);
  return text;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  const std::string text = file_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/// An uncompressed BMP file of `rows` (top row first; every row the same length) with 3 or 4
/// bytes per pixel, stored bottom-up with rows padded to 4 bytes.
inline std::vector<uint8_t> bmp_file(const std::vector<std::vector<Pixel>>& rows,
                                     uint32_t bytes_per_pixel) {
  const uint32_t width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
  const uint32_t height = static_cast<uint32_t>(rows.size());
  const uint32_t stride = (width * bytes_per_pixel + 3) / 4 * 4;
  std::vector<uint8_t> out = {'B', 'M'};
  put_le(out, 54 + stride * height, 4);  // bfSize
  put_le(out, 0, 4);                     // bfReserved1, bfReserved2
  put_le(out, 54, 4);                    // bfOffBits
  put_le(out, 40, 4);                    // biSize
  put_le(out, width, 4);                 // biWidth
  put_le(out, height, 4);                // biHeight: bottom row first
  put_le(out, 1, 2);                     // biPlanes
  put_le(out, bytes_per_pixel * 8, 2);   // biBitCount
  for (int i = 0; i < 6; ++i)
    put_le(out, 0, 4);  // compression, image size, resolutions, colour counts
  for (uint32_t r = height; r-- > 0;) {
    for (const Pixel& p : rows[r])
      out.insert(out.end(), p.begin(), p.begin() + bytes_per_pixel);
    out.resize(out.size() + stride - width * bytes_per_pixel, 0);
  }
  return out;
}

/// Writes `rows` (top row first, pixels blue, green, red, alpha) as an 8-bit RGBA PNG file; with
/// `bad_gamma`, a gAMA chunk of 3 bytes instead of 4 stands before the image data (libpng warns
/// "gAMA: invalid" and reads on).
inline void write_png_file(const std::string& path, const std::vector<std::vector<Pixel>>& rows,
                           bool bad_gamma = false) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed to write " << path;
    return;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<uint32_t>(rows[0].size()), static_cast<uint32_t>(rows.size()),
               8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (bad_gamma) {
    const png_byte gamma[3] = {0, 1, 2};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("gAMA"), gamma, sizeof gamma);
  }
  for (const std::vector<Pixel>& row : rows) {
    std::vector<uint8_t> rgba;
    for (const Pixel& p : row)
      rgba.insert(rgba.end(), {p[2], p[1], p[0], p[3]});
    png_write_row(png, rgba.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(file);
}

/// `text` as a regular expression that matches exactly that text (for death-test messages).
inline std::string literal(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
      pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

/// A BMP file of 154 bytes: the 54 header bytes of a 32-bit picture of 11585 x 11585 pixels
/// (536,848,900 bytes of pixels, just within the picture limit), then 100 bytes of the pixel
/// data it claims.
inline std::vector<uint8_t> truncated_square_bmp() {
  std::vector<uint8_t> out = {'B', 'M'};
  put_le(out, 54 + 46340u * 11585, 4);  // bfSize, as claimed
  put_le(out, 0, 4);                    // bfReserved1, bfReserved2
  put_le(out, 54, 4);                   // bfOffBits
  put_le(out, 40, 4);                   // biSize
  put_le(out, 11585, 4);                // biWidth
  put_le(out, 11585, 4);                // biHeight
  put_le(out, 1, 2);                    // biPlanes
  put_le(out, 32, 2);                   // biBitCount
  for (int i = 0; i < 6; ++i)
    put_le(out, 0, 4);  // compression, image size, resolutions, colour counts
  out.resize(154, 0x40);
  return out;
}

/// A description file whose hot-spot is (x, y).
/// A picture of 160 x 160 pixels (its 32-bit BMP file takes 100 KiB and some bytes), a soft
/// gradient whose blue is `shade`, opaque.
inline std::vector<std::vector<Pixel>> large_pixels(uint8_t shade) {
  std::vector<std::vector<Pixel>> rows(160, std::vector<Pixel>(160));
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x)
      rows[y][x] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), shade, 255};
  }
  return rows;
}

inline std::string hot_spot(int x, int y) {
  return "layer\n#hot-spot\n" + std::to_string(x) + "," + std::to_string(y) + "\n";
}

/// The layers of the out-of-memory cases: "part.png", one blue pixel at the origin, and
/// "far.png", one red pixel whose hot-spot lies 10,000 pixels up and left, so that a composite
/// holding both needs a canvas of 400 MB (within the canvas limit).
inline void write_part_and_far_layer() {
  write_file("part.bmp", bmp_file({{{0, 0, 200, 255}}}, 4));
  write_file("part+description.txt", hot_spot(0, 0));
  write_file("far.bmp", bmp_file({{{100, 0, 0, 255}}}, 4));
  write_file("far+description.txt", hot_spot(10000, 10000));
}

/// A BMP picture as laminor wrote it, read independently of the program's reader.
struct WrittenBmp {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  std::vector<uint8_t> bytes;

  /// Pixel (x, y), y counted from the top row.
  Pixel at(int32_t x, int32_t y) const {
    const uint32_t stride = (width * bytes_per_pixel + 3) / 4 * 4;
    const size_t start = 54 + static_cast<size_t>(height - 1 - y) * stride + x * bytes_per_pixel;
    Pixel p{0, 0, 0, 0};
    for (uint32_t i = 0; i < bytes_per_pixel; ++i)
      p[i] = bytes.at(start + i);
    return p;
  }
};

inline WrittenBmp read_written_bmp(const std::string& path) {
  WrittenBmp bmp;
  bmp.bytes = file_bytes(path);
  if (bmp.bytes.size() < 54 || bmp.bytes[0] != 'B' || bmp.bytes[1] != 'M') {
    ADD_FAILURE() << path << " is not a BMP file";
    return bmp;
  }
  auto u32 = [&](size_t at) {
    return bmp.bytes[at] | bmp.bytes[at + 1] << 8 | bmp.bytes[at + 2] << 16 |
           static_cast<uint32_t>(bmp.bytes[at + 3]) << 24;
  };
  bmp.width = static_cast<int32_t>(u32(18));
  bmp.height = static_cast<int32_t>(u32(22));
  bmp.bytes_per_pixel = (bmp.bytes[28] | bmp.bytes[29] << 8) / 8;
  return bmp;
}
