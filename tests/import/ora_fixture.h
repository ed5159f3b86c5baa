#pragma once

// Helpers of the import tests: PNG pictures as straight RGBA (libpng's simplified interface),
// OpenRaster files written entry by entry with libzip, and the premultiplied comparison of two
// pictures.

#include <png.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

/// A picture as straight RGBA, rows from the top.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t{y} * width + x) * 4]; }
};

inline Rgba rgba_from_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    ADD_FAILURE() << "PNG not read: " << image.message;
  return out;
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Rgba read_rgba(const std::string& path) {
  return rgba_from_png(file_bytes(path));
}

/// `picture` as an 8-bit RGBA PNG file's bytes.
inline std::string png_from_rgba(const Rgba& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.pixels.data(), 0, nullptr))
    ADD_FAILURE() << "PNG not written: " << image.message;
  out.resize(size);
  return out;
}

/// A picture of one colour.
inline Rgba filled(uint32_t width, uint32_t height, std::array<uint8_t, 4> colour) {
  Rgba out{width, height, {}};
  for (size_t i = 0; i < size_t{width} * height; ++i)
    out.pixels.insert(out.pixels.end(), colour.begin(), colour.end());
  return out;
}

/// One entry of an OpenRaster file the tests write.
struct OraEntry {
  std::string name;
  std::string bytes;
  bool stored = false;  ///< kept as it is instead of deflated
};

/// Writes `entries` as a zip archive at `path`.
inline void write_ora(const std::string& path, const std::vector<OraEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr) << path;
  for (const OraEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(zip, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << entry.name;
    zip_set_file_compression(zip, index, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  ASSERT_EQ(zip_close(zip), 0) << path;
}

/// The entries of the zip archive at `path`.
inline std::vector<OraEntry> read_ora(const std::string& path) {
  std::vector<OraEntry> entries;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, i, 0, &stat);
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    entries.push_back({stat.name, bytes});
  }
  zip_discard(zip);
  return entries;
}

inline const std::string& ora_entry(const std::vector<OraEntry>& entries, const std::string& name) {
  for (const OraEntry& entry : entries)
    if (entry.name == name)
      return entry.bytes;
  ADD_FAILURE() << "no entry " << name;
  static const std::string none;
  return none;
}

/// A painting's stack.xml over `layers` (the elements inside the top stack).
inline std::string stack_xml(int width, int height, const std::string& layers) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<image w=\"" + std::to_string(width) +
         "\" h=\"" + std::to_string(height) + "\">\n<stack>\n" + layers + "</stack>\n</image>\n";
}

/// A straight-alpha pixel made premultiplied, rounded to nearest.
inline std::array<int, 4> premultiplied(const uint8_t* p) {
  auto times = [&](int c) { return (c * p[3] + 127) / 255; };
  return {times(p[0]), times(p[1]), times(p[2]), p[3]};
}

/// The largest difference of any premultiplied channel between `picture` placed with its top-left
/// at `x`,`y` on the canvas of `reference` and `reference` itself; pixels of `picture` past the
/// canvas count against transparency.
inline int largest_difference(const Rgba& reference, const Rgba& picture, int64_t x, int64_t y) {
  static const uint8_t clear[4] = {0, 0, 0, 0};
  int largest = 0;
  for (int64_t py = std::min<int64_t>(0, y);
       py < std::max<int64_t>(reference.height, y + picture.height); ++py)
    for (int64_t px = std::min<int64_t>(0, x);
         px < std::max<int64_t>(reference.width, x + picture.width); ++px) {
      const bool in_reference = px >= 0 && py >= 0 && px < reference.width && py < reference.height;
      const bool in_picture =
          px >= x && py >= y && px < x + picture.width && py < y + picture.height;
      const uint8_t* a = in_reference ? reference.at(uint32_t(px), uint32_t(py)) : clear;
      const uint8_t* b = in_picture ? picture.at(uint32_t(px - x), uint32_t(py - y)) : clear;
      const std::array<int, 4> pa = premultiplied(a);
      const std::array<int, 4> pb = premultiplied(b);
      for (int c = 0; c < 4; ++c)
        largest = std::max(largest, std::abs(pa[c] - pb[c]));
    }
  return largest;
}
