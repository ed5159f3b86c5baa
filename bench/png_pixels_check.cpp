// Checks that PNG composites hold exactly the pixels of the BMP composites of the same names:
// every .bmp file in the first folder against <name>.png in each further folder, decoded by
// libpng. Usage: png_pixels_check <BMP folder> <PNG folder>...
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t u32le(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Empty when the PNG file's pixels are the BMP file's, else what differs.
std::string compare(const std::filesystem::path& bmp_path, const std::filesystem::path& png_path) {
  std::ifstream in(bmp_path, std::ios::binary);
  const std::vector<uint8_t> bmp(std::istreambuf_iterator<char>(in), {});
  if (bmp.size() < 54)
    return "BMP file too short";
  const uint32_t width = u32le(bmp, 18), height = u32le(bmp, 22);
  const uint32_t bytes_per_pixel = (bmp[28] | bmp[29] << 8) / 8;
  const size_t stride = (size_t{width} * bytes_per_pixel + 3) & ~size_t{3};
  const size_t offset = u32le(bmp, 10);
  if ((bytes_per_pixel != 3 && bytes_per_pixel != 4) || offset + stride * height > bmp.size())
    return "not a BMP file of 24 or 32 bits";

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str()))
    return std::string("libpng: ") + image.message;
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    return "size differs";
  }
  image.format = bytes_per_pixel == 4 ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  // A negative row stride makes libpng store the rows bottom-up, as the BMP file does.
  std::vector<uint8_t> pixels(stride * height);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), -static_cast<png_int_32>(stride),
                             nullptr))
    return std::string("libpng: ") + image.message;
  const size_t row_bytes = size_t{width} * bytes_per_pixel;
  for (uint32_t y = 0; y < height; ++y)
    if (memcmp(pixels.data() + y * stride, bmp.data() + offset + y * stride, row_bytes) != 0)
      return "pixels differ in row " + std::to_string(height - 1 - y) + " from the top";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <BMP folder> <PNG folder>...\n", argv[0]);
    return 2;
  }
  int faults = 0, checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.path().extension() != ".bmp")
      continue;
    for (int i = 2; i < argc; ++i) {
      const std::filesystem::path png =
          std::filesystem::path(argv[i]) / entry.path().filename().replace_extension(".png");
      const std::string fault = compare(entry.path(), png);
      ++checked;
      if (!fault.empty()) {
        fprintf(stderr, "%s: %s\n", png.c_str(), fault.c_str());
        ++faults;
      }
    }
  }
  if (faults > 0)
    return 1;
  printf("%d PNG files hold exactly the BMP files' pixels\n", checked);
  return 0;
}
