#include "image/image.h"

#include "codecs/codec_registry.h"
#include "codecs/raster.h"
#include "common/report.h"
#include "image/blend_pixels.h"
#include "image/image_files.h"

namespace {

// Straight colour from one premultiplied colour byte: c / (a / 255.0), both divisions in
// double precision, truncated toward zero. A colour byte above its alpha (input that was not
// premultiplied) would give more than 255: it is stored as 255.
uint8_t unpremultiplied(uint8_t colour, double q) {
  double value = colour / q;
  if (value >= 255.0)
    return 255;
  return static_cast<uint8_t>(value);
}

// Every result of unpremultiplied(c, a / 255.0), at [a][c]: the same arithmetic, done once for
// each of the 65536 inputs instead of once per pixel.
struct UnpremultiplyTable {
  uint8_t value[256][256];
  UnpremultiplyTable() {
    for (int alpha = 0; alpha < 256; ++alpha) {
      double q = alpha / 255.0;
      for (int colour = 0; colour < 256; ++colour)
        value[alpha][colour] = unpremultiplied(static_cast<uint8_t>(colour), q);
    }
  }
};

const UnpremultiplyTable& unpremultiply_table() {
  static const UnpremultiplyTable table;  // Built once, thread-safe; read-only after.
  return table;
}

}  // namespace

uint8_t unpremultiply_colour(uint8_t colour, uint8_t alpha) {
  return unpremultiplied(colour, alpha / 255.0);
}

void Image::unpremultiply() {
  if (bytes_per_pixel != 4)
    return;
  const UnpremultiplyTable& table = unpremultiply_table();
  for (uint32_t row = 0; row < height; ++row) {
    uint8_t* pixel = pixels.get() + static_cast<size_t>(row) * stride;
    for (uint32_t column = 0; column < width; ++column, pixel += 4) {
      uint8_t alpha = pixel[3];
      if (alpha == 0 || alpha == 255)
        continue;
      const uint8_t* quotient = table.value[alpha];
      pixel[0] = quotient[pixel[0]];
      pixel[1] = quotient[pixel[1]];
      pixel[2] = quotient[pixel[2]];
    }
  }
}

std::unique_ptr<Image> image_with_raster(const Image& image, Raster raster) {
  auto record = std::make_unique<Image>();
  record->adopt(std::move(raster));
  record->name = image.name;
  record->offset_x = image.offset_x;
  record->offset_y = image.offset_y;
  record->kind = image.kind;
  return record;
}

std::unique_ptr<Image> copy_image(const Image& image) {
  return image_with_raster(image, copy_raster(image));
}

// Loading, saving and compositing that end the process on a failure, through the registry's
// readers and writers; the program calls load_image, prepare_image and CanvasStack instead.

std::unique_ptr<Image> Image::load(const std::string& name) {
  auto image = std::make_unique<Image>();
  Report report;
  const char* file_type = open_picture(name, image.get(), nullptr, &report);
  if (file_type == nullptr)
    deliver_report(report);
  ImageReader reader = ImageCodecRegistry::instance().find_reader(file_type);
  if (reader == nullptr) {
    fatal("%s: no image reader for filetype [%s]\n", image->name.c_str(), file_type);
  }
  reader(image->name, &image->pixels, &image->size, &image->width, &image->height,
         &image->bytes_per_pixel, &image->stride, 0, &image->palette_count, &image->palette);
  if (!reader_delivered_whole_picture(*image, &report))
    deliver_report(report);
  return image;
}

void Image::save(const std::string& name) const {
  const char* file_type = writer_file_type(name);
  ImageWriter writer = ImageCodecRegistry::instance().find_writer(file_type);
  if (writer == nullptr) {
    fatal("%s: no image writer for filetype [%s]\n", name.c_str(), file_type);
  }
  writer(name, pixels.get(), size, width, height, bytes_per_pixel, palette_count, &palette, 0);
}

void Image::blend(const Image& layer) {
  grow_canvas(*this, layer);
  stride = static_cast<uint32_t>(row_stride(width, bytes_per_pixel));
}
