#pragma once

// Helpers shared by the codec tests: test data paths, file bytes, a scratch directory, an
// independent PNG decoder for reference renderings, and stream redirections.

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/bmp_reader.h"
#include "codecs/byte_source.h"
#include "codecs/png_reader.h"
#include "common/file_io.h"
#include "common/temp_folder.h"

inline std::string data_path(const std::string& relative) {
  return std::string(TEST_DATA_DIR) + "/" + relative;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

/// decode_bmp of the file at `path`, opened as the programs open a picture.
inline DecodeResult decode_bmp_file(const std::string& path, uint32_t flags) {
  UniqueFd file(open_path(path, O_RDONLY));
  EXPECT_TRUE(file.valid()) << path;
  return decode_bmp(path, ByteSource(file.get()), flags);
}

/// decode_png of the file at `path`, opened as the programs open a picture.
inline DecodeResult decode_png_file(const std::string& path) {
  UniqueFd file(open_path(path, O_RDONLY));
  EXPECT_TRUE(file.valid()) << path;
  return decode_png(path, ByteSource(file.get()));
}

/// read_png_picture (the "png" decoder) of the file at `path`, opened as the programs open it.
inline DecodeResult read_png_picture_file(const std::string& path, uint32_t flags = 0) {
  UniqueFd file(open_path(path, O_RDONLY));
  EXPECT_TRUE(file.valid()) << path;
  return read_png_picture(path, ByteSource(file.get()), flags);
}

/// The bytes of `bytes` as a decoder's source.
inline ByteSource bytes_source(const std::vector<uint8_t>& bytes) {
  return ByteSource(std::span<const uint8_t>(bytes));
}

inline uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

/// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  std::string file(const std::string& name) const { return path() + "/" + name; }
  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

/// A picture decoded by libpng's simplified API into packed top-down RGB rows: an independent
/// decoding of a reference rendering.
struct RgbReference {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;

  const uint8_t* pixel(uint32_t column, uint32_t row_from_top) const {
    return rgb.data() + (size_t{row_from_top} * width + column) * 3;
  }
};

inline RgbReference decode_reference(const std::string& path) {
  RgbReference reference;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "cannot read reference " << path << ": " << image.message;
    return reference;
  }
  image.format = PNG_FORMAT_RGB;
  reference.width = image.width;
  reference.height = image.height;
  reference.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, reference.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "cannot decode reference " << path << ": " << image.message;
  }
  return reference;
}

/// Sends standard error to /dev/null while it lives (libpng's diagnostics in long loops).
class SilencedStderr {
 public:
  SilencedStderr() : saved_(dup(STDERR_FILENO)) {
    fflush(stderr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~SilencedStderr() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  int saved_;
};

/// In a death test: what the child prints on standard output reaches the checked stream, and
/// what it prints on standard error is dropped, so the check proves which stream was used.
inline void check_standard_output_only() {
  int checked = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  dup2(checked, STDOUT_FILENO);
  close(null);
  close(checked);
}
