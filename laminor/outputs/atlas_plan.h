#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

/// Transparent pixels kept between two frames of a sheet.
inline constexpr uint32_t kAtlasPadding = 2;

/// Where each frame of a pose goes: the sheets (each at most the atlas size each way, except a
/// sheet of its own for a frame larger than that, which is the frame's size) and, per frame,
/// its sheet and top-left corner.
struct AtlasPlan {
  struct Sheet {
    uint32_t width = 0;
    uint32_t height = 0;
    /// A sheet made for one frame larger than the atlas size.
    bool alone = false;
  };
  struct Place {
    size_t sheet = 0;
    uint32_t x = 0;
    uint32_t y = 0;
  };
  std::vector<Sheet> sheets;
  std::vector<Place> places;
};

/// Packs frames of the sizes `frames` (width, height; each above 0), in that order, onto sheets
/// of at most `sheet_size` by `sheet_size` pixels by MaxRectsBin, with kAtlasPadding pixels
/// between frames: each frame goes onto the first sheet it fits on, or a new one. When they all
/// fit on one sheet, it is packed as the smallest square (up to `sheet_size`) that holds them
/// all, if that sheet has less area. A sheet is as large as its frames reach. Depends on nothing
/// but the sizes and their order.
AtlasPlan plan_atlas(const std::vector<std::pair<uint32_t, uint32_t>>& frames, uint32_t sheet_size);
