#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/image.h"

/// Loads the layer named by `source`: reads the hot-spot from "<stem>+description.txt", loads
/// the picture found for "<stem>.png", places it so that its hot-spot lies on the layer-space
/// origin and turns its colour into straight colour. Ends the process with a one-line message
/// when the description file cannot be opened or the picture cannot be loaded.
std::unique_ptr<Image> load_layer(const std::string& source);

/// A layer's hot-spot as its description file gives it, before any range check.
struct HotSpot {
  int64_t x = 0;
  int64_t y = 0;
};

/// Reads the hot-spot from a description file open on `stream`: the line after the first line
/// that is exactly "#hot-spot", split at ",", x from the first piece and y from the second (0
/// when missing); (0, 0) without a marker line. False, with errno set, on a read error.
bool read_hot_spot(FILE* stream, HotSpot* spot);
