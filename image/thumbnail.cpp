#include "image/thumbnail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/raster.h"

namespace {

// One picture pixel's share of one thumbnail pixel along an axis.
struct Share {
  uint32_t source;  // the picture's pixel (column or row)
  uint64_t weight;  // the length it covers, in units of 1/thumbnail-size of a picture pixel
};

// How `source_size` pixels map onto `target_size` pixels along one axis: thumbnail pixel j
// covers the picture's span [j * source_size, (j + 1) * source_size) in units of
// 1/target_size pixel, so its shares add up to `source_size` and all weights are whole.
struct AxisPlan {
  std::vector<size_t> first;  // target_size + 1 offsets into shares
  std::vector<Share> shares;
};

AxisPlan plan_axis(uint32_t source_size, uint32_t target_size) {
  AxisPlan plan;
  plan.first.reserve(size_t{target_size} + 1);
  // Each target pixel's shares overlap its neighbours' by at most one source pixel.
  plan.shares.reserve(size_t{source_size} + target_size);
  for (uint64_t j = 0; j < target_size; ++j) {
    plan.first.push_back(plan.shares.size());
    const uint64_t low = j * source_size;
    const uint64_t high = (j + 1) * source_size;
    for (uint64_t i = low / target_size; i * target_size < high; ++i) {
      const uint64_t covered =
          std::min(high, (i + 1) * target_size) - std::max(low, i * target_size);
      plan.shares.push_back({static_cast<uint32_t>(i), covered});
    }
  }
  plan.first.push_back(plan.shares.size());
  return plan;
}

// The thumbnail side for a picture side, with the longer side `longest` of `longest_side`.
uint32_t scaled(uint32_t side, uint32_t longest, uint32_t longest_side) {
  if (longest <= longest_side)
    return side;
  const uint64_t rounded = (uint64_t{side} * longest_side * 2 + longest) / (uint64_t{longest} * 2);
  return static_cast<uint32_t>(std::max<uint64_t>(rounded, 1));
}

// The colour table a BMP file of a 1-byte picture holds: the picture's entries, with the gray
// ramp past them.
ColourTable colour_table(const Image& picture) {
  return stored_colour_table(picture.palette_count, picture.palette);
}

// Row `row` of the picture as blue, green, red, alpha bytes.
void straight_row(const Image& picture, const ColourTable& table, uint32_t row, uint8_t* out) {
  const uint8_t* colours = reinterpret_cast<const uint8_t*>(table.data());
  const uint8_t* in = picture.pixels.get() + size_t{row} * picture.stride;
  for (uint32_t x = 0; x < picture.width; ++x, out += 4) {
    switch (picture.bytes_per_pixel) {
      case 4:
        memcpy(out, in + size_t{x} * 4, 4);
        break;
      case 3:
        memcpy(out, in + size_t{x} * 3, 3);
        out[3] = 255;
        break;
      default:
        memcpy(out, colours + size_t{in[x]} * 4, 3);
        out[3] = 255;
        break;
    }
  }
}

// num / den rounded to nearest (den > 0).
uint8_t rounded_quotient(uint64_t num, uint64_t den) {
  return static_cast<uint8_t>((num * 2 + den) / (den * 2));
}

// Adds one straight 4-byte source row, weighted by `row_weight`, to the sums of the `width`
// thumbnail columns: per column alpha, then blue, green, red times alpha, weighted by the
// column shares.
void add_row(const uint8_t* source_row, const AxisPlan& columns, uint64_t row_weight,
             uint32_t width, uint64_t* sums) {
  for (uint32_t x = 0; x < width; ++x) {
    uint64_t alpha = 0, blue = 0, green = 0, red = 0;
    for (size_t c = columns.first[x]; c < columns.first[x + 1]; ++c) {
      const uint8_t* pixel = source_row + size_t{columns.shares[c].source} * 4;
      const uint64_t weighted_alpha = columns.shares[c].weight * pixel[3];
      alpha += weighted_alpha;
      blue += weighted_alpha * pixel[0];
      green += weighted_alpha * pixel[1];
      red += weighted_alpha * pixel[2];
    }
    uint64_t* sum = sums + size_t{x} * 4;
    sum[0] += row_weight * alpha;
    sum[1] += row_weight * blue;
    sum[2] += row_weight * green;
    sum[3] += row_weight * red;
  }
}

}  // namespace

uint64_t thumbnail_bytes(uint32_t width, uint32_t height, uint32_t longest_side) {
  if (width == 0 || height == 0 || longest_side == 0)
    return 0;
  const uint32_t longest = std::max(width, height);
  const uint64_t thumbnail_width = scaled(width, longest, longest_side);
  const uint64_t thumbnail_height = scaled(height, longest, longest_side);
  const auto axis = [](uint64_t source, uint64_t target) {
    return (source + target) * sizeof(Share) + (target + 1) * sizeof(size_t);
  };
  return sizeof(Image) + row_stride(static_cast<uint32_t>(thumbnail_width), 4) * thumbnail_height +
         uint64_t{width} * 4 + thumbnail_width * 4 * sizeof(uint64_t) +
         axis(width, thumbnail_width) + axis(height, thumbnail_height);
}

std::unique_ptr<Image> make_thumbnail(const Image& picture, uint32_t longest_side) {
  const uint32_t bpp = picture.bytes_per_pixel;
  if (bpp != 1 && bpp != 3 && bpp != 4)
    return nullptr;
  if (picture.width == 0 || picture.height == 0 || picture.pixels == nullptr || longest_side == 0)
    return nullptr;
  const uint64_t stride = row_stride(picture.width, bpp);
  if (picture.stride != stride || stride * picture.height > picture.size)
    return nullptr;

  const uint32_t longest = std::max(picture.width, picture.height);
  const uint32_t width = scaled(picture.width, longest, longest_side);
  const uint32_t height = scaled(picture.height, longest, longest_side);
  const AxisPlan columns = plan_axis(picture.width, width);
  const AxisPlan rows = plan_axis(picture.height, height);
  const ColourTable table = bpp == 1 ? colour_table(picture) : ColourTable{};
  // Every thumbnail pixel's weights add up to the picture's width x height.
  const uint64_t area = uint64_t{picture.width} * picture.height;

  // Only a picture kept at its size can be large; its 4-byte form must fit the record.
  if (uint64_t{width} * 4 * height > UINT32_MAX)
    return nullptr;

  auto thumbnail = std::make_unique<Image>();
  thumbnail->adopt(blank_raster(width, height, 4));

  std::vector<uint8_t> source_row(size_t{picture.width} * 4);
  // Per thumbnail column: alpha, then blue, green, red times alpha, weighted by the column and
  // row shares and summed over one thumbnail row.
  std::vector<uint64_t> sums(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (size_t r = rows.first[y]; r < rows.first[y + 1]; ++r) {
      straight_row(picture, table, rows.shares[r].source, source_row.data());
      add_row(source_row.data(), columns, rows.shares[r].weight, width, sums.data());
    }
    uint8_t* out = thumbnail->pixels.get() + size_t{y} * thumbnail->stride;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const uint64_t* sum = sums.data() + size_t{x} * 4;
      if (sum[0] == 0) {
        memset(out, 0, 4);
        continue;
      }
      out[0] = rounded_quotient(sum[1], sum[0]);
      out[1] = rounded_quotient(sum[2], sum[0]);
      out[2] = rounded_quotient(sum[3], sum[0]);
      out[3] = rounded_quotient(sum[0], area);
    }
  }
  return thumbnail;
}
