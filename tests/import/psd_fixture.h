#pragma once

// A small writer of Photoshop files for the import tests, field by field from the published
// layout: the header, empty colour mode data and resources, the layer records with their
// channels (raw or PackBits), and the merged image.

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

/// One layer record to write. Its pixels are straight RGBA, `width()` x `height()` of its
/// bounds, rows from the top.
struct PsdLayer {
  std::string name{};  ///< the Pascal name's bytes as written
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<uint8_t> rgba{};
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  uint8_t flags = 0;                  ///< 0x02: hidden
  std::string blend = "norm";         ///< the blend mode key
  int section = 0;                    ///< 'lsct' type: 1 or 2 a group's record, 3 its end marker
  std::string unicode_name{};         ///< a 'luni' block of these UTF-16BE bytes, when not empty
  std::vector<std::string> blocks{};  ///< further tagged blocks, written as given
  std::vector<uint8_t> mask{};        ///< a mask over the layer's bounds, when not empty
  int32_t channel_count_change = 0;   ///< more: added to the count; fewer: channels left out
  uint16_t compression_override = 9;  ///< the compression code of every channel, when not 9
  int32_t extra_length_change = 0;    ///< added to the extra data length written (damage)
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

inline void put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value >> 8 & 0xFF));
  out->push_back(static_cast<char>(value & 0xFF));
}

inline void put32(std::string* out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

/// A tagged block of a layer record: signature, key, length, data.
inline std::string psd_block(const std::string& key, const std::string& data) {
  std::string out = "8BIM" + key;
  put32(&out, static_cast<uint32_t>(data.size()));
  return out + data;
}

/// One row of samples packed with PackBits: runs of three or more equal samples as repeats,
/// the rest as literals of at most 128.
inline std::string packbits(const std::vector<uint8_t>& row) {
  std::string out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i])
      ++run;
    if (run >= 3) {
      out.push_back(static_cast<char>(1 - static_cast<int>(run)));
      out.push_back(static_cast<char>(row[i]));
      i += run;
      continue;
    }
    size_t literal = 0;
    while (i + literal < row.size() && literal < 128 &&
           !(i + literal + 2 < row.size() && row[i + literal] == row[i + literal + 1] &&
             row[i + literal] == row[i + literal + 2]))
      ++literal;
    out.push_back(static_cast<char>(literal - 1));
    for (size_t k = 0; k < literal; ++k)
      out.push_back(static_cast<char>(row[i + k]));
    i += literal;
  }
  return out;
}

/// The planes `planes` (each `rows` x `columns`) as one block of channel data without its
/// compression code: raw samples, or the row lengths and then PackBits rows.
inline std::string channel_data(const std::vector<std::vector<uint8_t>>& planes, int32_t columns,
                                int32_t rows, bool rle) {
  std::string out;
  if (!rle) {
    for (const std::vector<uint8_t>& plane : planes)
      out.append(plane.begin(), plane.end());
    return out;
  }
  std::string packed;
  for (const std::vector<uint8_t>& plane : planes)
    for (int32_t y = 0; y < rows; ++y) {
      const std::string row = packbits(
          std::vector<uint8_t>(plane.begin() + y * columns, plane.begin() + (y + 1) * columns));
      put16(&out, static_cast<uint32_t>(row.size()));
      packed += row;
    }
  return out + packed;
}

/// A Photoshop file of `width` x `height`, RGB at 8 bits, with `layers` (bottom first) and the
/// merged image `merged` (RGB, 3 planes; none written when empty).
inline std::string psd_file(int32_t width, int32_t height, const std::vector<PsdLayer>& layers,
                            const std::vector<uint8_t>& merged, bool rle) {
  std::string out = "8BPS";
  put16(&out, 1);                 // version
  out.append(6, '\0');            // reserved
  put16(&out, 3);                 // channels
  put32(&out, uint32_t(height));  // rows
  put32(&out, uint32_t(width));   // columns
  put16(&out, 8);                 // depth
  put16(&out, 3);                 // RGB
  put32(&out, 0);                 // colour mode data
  put32(&out, 0);                 // image resources
  std::string records;
  std::string channels;
  put16(&records, static_cast<uint32_t>(layers.size()));
  for (const PsdLayer& layer : layers) {
    put32(&records, uint32_t(layer.top));
    put32(&records, uint32_t(layer.left));
    put32(&records, uint32_t(layer.bottom));
    put32(&records, uint32_t(layer.right));
    const size_t pixels = layer.rgba.size() / 4;
    std::vector<std::pair<int, std::vector<uint8_t>>> planes;
    for (const int id : {-1, 0, 1, 2}) {
      std::vector<uint8_t> plane(pixels);
      for (size_t i = 0; i < pixels; ++i)
        plane[i] = layer.rgba[i * 4 + (id < 0 ? 3 : size_t(id))];
      planes.emplace_back(id, std::move(plane));
    }
    if (!layer.mask.empty())
      planes.emplace_back(-2, layer.mask);
    if (layer.channel_count_change < 0)
      planes.resize(planes.size() - size_t(-layer.channel_count_change));
    put16(&records,
          static_cast<uint32_t>(int32_t(planes.size()) + std::max(0, layer.channel_count_change)));
    for (const auto& [id, plane] : planes) {
      std::string data;
      put16(&data, layer.compression_override != 9 ? layer.compression_override : rle ? 1 : 0);
      data += channel_data({plane}, layer.width(), layer.height(), rle);
      put16(&records, static_cast<uint16_t>(id));
      put32(&records, static_cast<uint32_t>(data.size()));
      channels += data;
    }
    records += "8BIM" + layer.blend;
    records.push_back(static_cast<char>(layer.opacity));
    records.push_back(static_cast<char>(layer.clipping));
    records.push_back(static_cast<char>(layer.flags));
    records.push_back('\0');
    std::string extra;
    if (layer.mask.empty()) {
      put32(&extra, 0);
    } else {
      put32(&extra, 20);
      for (const int32_t side : {layer.top, layer.left, layer.bottom, layer.right})
        put32(&extra, uint32_t(side));
      extra.push_back('\0');  // default colour: black outside the mask
      extra.push_back('\0');  // flags
      extra.append(2, '\0');  // padding
    }
    put32(&extra, 0);  // blending ranges
    extra.push_back(static_cast<char>(layer.name.size()));
    extra += layer.name;
    extra.append((4 - (layer.name.size() + 1) % 4) % 4, '\0');
    if (!layer.unicode_name.empty()) {
      std::string luni;
      put32(&luni, static_cast<uint32_t>(layer.unicode_name.size() / 2));
      extra += psd_block("luni", luni + layer.unicode_name);
    }
    if (layer.section != 0) {
      std::string lsct;
      put32(&lsct, uint32_t(layer.section));
      extra += psd_block("lsct", lsct);
    }
    for (const std::string& block : layer.blocks)
      extra += block;
    put32(&records, static_cast<uint32_t>(int32_t(extra.size()) + layer.extra_length_change));
    records += extra;
  }
  std::string info = records + channels;
  if (info.size() % 2 != 0)
    info.push_back('\0');
  std::string section;
  put32(&section, static_cast<uint32_t>(info.size()));
  section += info;
  put32(&section, 0);  // global layer mask info
  put32(&out, static_cast<uint32_t>(section.size()));
  out += section;
  if (merged.empty())
    return out;
  put16(&out, rle ? 1 : 0);
  return out +
         channel_data({std::vector<uint8_t>(merged.begin(), merged.begin() + width * height),
                       std::vector<uint8_t>(merged.begin() + width * height,
                                            merged.begin() + 2 * width * height),
                       std::vector<uint8_t>(merged.begin() + 2 * width * height, merged.end())},
                      width, height, rle);
}

/// `width` x `height` pixels of one colour, straight RGBA.
inline std::vector<uint8_t> psd_pixels(int32_t width, int32_t height,
                                       std::array<uint8_t, 4> colour) {
  std::vector<uint8_t> out;
  for (int32_t i = 0; i < width * height; ++i)
    out.insert(out.end(), colour.begin(), colour.end());
  return out;
}

inline void write_psd(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
